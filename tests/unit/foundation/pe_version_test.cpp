// Version information of PE files built here: both optional-header forms, the table
// name's case, files without resources, damaged and foreign files, FIFOs, links, and
// names with blanks.
#include "foundation/pe_version.h"

#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "foundation/pool.h"
#include "pe_fixture.h"
#include "test_env.h"

namespace {

using kovatest::Bytes;
using kovatest::PeImage;
using kovatest::SampleStrings;
using kovatest::VersionBlock;

// Writes built images into the test's directory, reads them back through OSGetFileStatistics and
// compares the fields of info_, or calls the block-level functions directly on bytes in memory.
// The expected strings are those of SampleStrings. Since a read that finds nothing leaves info_
// untouched, a test that reads more than once must clear it in between, or old values would pass
// for new ones.
std::string AsText(const Bytes &b) { return std::string(b.begin(), b.end()); }

class PeVersion : public kovatest::HermeticTest {
 protected:
  MemoryRoot root_ = 0;
  PoolGroup group_ = kSharedGroup;
  FileInfo info_{};
  void TearDown() override {
    if (root_) TnxKovaFreePools(root_, "pe_version_test", __LINE__);
  }

  std::string Write(const std::string &name, const Bytes &image) {
    std::string path = dir_ / name;
    // An ASSERT cannot stand in a function that returns a value, so a failed write is recorded and
    // the test goes on.
    EXPECT_TRUE(kovatest::WriteFile(path, AsText(image)));
    return path;
  }

  void Read(const std::string &text) { OSGetFileStatistics(&root_, &group_, text.c_str(), &info_); }

  void ExpectSample() {
    // A failure here leaves only this helper; the calling test continues.
    ASSERT_NE(info_.CompanyName, nullptr);
    EXPECT_STREQ(info_.CompanyName, "Tarnex Systems");
    EXPECT_STREQ(info_.FileDescription, "Sample agent");
    EXPECT_STREQ(info_.FileVersion, "5.94.0.1");
    EXPECT_STREQ(info_.InternalName, "sample");
    EXPECT_STREQ(info_.LegalCopyright, "(c) Tarnex");
    EXPECT_STREQ(info_.OriginalFileName, "SAMPLE.EXE");
    // The literal is split because the "d" of "dition" is a hex digit and would otherwise be read
    // as part of the \xA9 escape.
    EXPECT_STREQ(info_.ProductName, "Sample \xC3\xA9" "dition");
    EXPECT_STREQ(info_.ProductVersion, "5.94");
    EXPECT_STREQ(info_.Language, "English (United States)");
  }

  void ExpectNothing() {
    for (char *field : {info_.CompanyName, info_.FileDescription, info_.FileVersion, info_.InternalName,
                        info_.LegalCopyright, info_.OriginalFileName, info_.ProductName, info_.ProductVersion,
                        info_.Language})
      EXPECT_EQ(field, nullptr);
  }
};

TEST_F(PeVersion, Pe32AndPe32PlusGiveTheEightFieldsAndLanguage) {
  for (bool wide : {false, true}) {
    info_ = {};
    Read(Write(wide ? "wide.exe" : "narrow.exe", PeImage(wide, VersionBlock(u"040904B0", 0x409, 0x4B0, SampleStrings()))));
    ExpectSample();
  }
}

TEST_F(PeVersion, TableNameMatchesWithoutCase) {
  Read(Write("lower.dll", PeImage(true, VersionBlock(u"040904b0", 0x409, 0x4B0, SampleStrings()))));
  ExpectSample();
}

TEST_F(PeVersion, WithoutResourcesFieldsStayAsTheyWere) {
  char kept[] = "kept";
  info_.CompanyName = kept;
  Read(Write("plain.exe", PeImage(false, {})));
  // The pointer itself is compared, so replacing the field with an equal copy would fail too.
  EXPECT_EQ(info_.CompanyName, kept);
  EXPECT_EQ(info_.Language, nullptr);

  // A table for another translation has nothing for this one.
  Read(Write("other.exe", PeImage(false, VersionBlock(u"040704B0", 0x409, 0x4B0, SampleStrings()))));
  // The block's translation is 0409 but its only table is named for 0407. The strings therefore
  // find no table, while the language comes from the translation alone and is set.
  EXPECT_EQ(info_.CompanyName, kept);
  EXPECT_STREQ(info_.Language, "English (United States)");
}

TEST_F(PeVersion, DamagedAndForeignFilesHaveNoBlock) {
  Bytes good = PeImage(false, VersionBlock(u"040904B0", 0x409, 0x4B0, SampleStrings()));
  std::vector<uint8_t> block;
  ASSERT_TRUE(FindVersionBlock(good, &block));
  // The cuts fall at nothing, after "MZ", one byte short of the 64-byte first header, inside the
  // file header, at the end of all headers, 8 bytes into the version block, and one byte before
  // the end.
  for (size_t cut : {size_t{0}, size_t{2}, size_t{63}, size_t{0x90}, size_t{0x200}, size_t{0x260}, good.size() - 1}) {
    Bytes truncated(good.begin(), good.begin() + static_cast<long>(cut));
    EXPECT_FALSE(FindVersionBlock(truncated, &block)) << cut;
    info_ = {};
    Read(Write("cut.exe", truncated));
    ExpectNothing();
  }

  // The fixed seed gives the same bytes on each run. The two letters set below keep the garbage
  // from being refused for its first bytes alone.
  std::mt19937 random(7);
  Bytes garbage(4096);
  for (uint8_t &b : garbage) b = static_cast<uint8_t>(random());
  garbage[0] = 'M';
  garbage[1] = 'Z';
  EXPECT_FALSE(FindVersionBlock(garbage, &block));

  Bytes elf = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
  elf.resize(4096);
  info_ = {};
  Read(Write("tool", elf));
  ExpectNothing();

  // A string whose length runs past its table is cut at the table's end, not read on.
  Bytes block_bytes = VersionBlock(u"040904B0", 0x409, 0x4B0, {{u"CompanyName", u"abc"}});
  std::string value;
  uint32_t translation = 0;
  ASSERT_TRUE(VersionTranslation(block_bytes, &translation));
  // The language goes into the high half and the code page into the low half, so the number reads
  // like the table name 040904B0.
  EXPECT_EQ(translation, 0x040904B0u);
  kovatest::Put16(block_bytes, 0, 0xFFFF);
  EXPECT_FALSE(VersionString(block_bytes, translation, "CompanyName", &value)) << "root longer than the block";
}

TEST_F(PeVersion, FifosAndLinksAreNotOpened) {
  std::string fifo = dir_ / "pipe.exe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a reader
  // that opened it would hang the test.
  Read(fifo);
  ExpectNothing();

  // The link's target is a sound image with all fields, so empty fields can only mean that the
  // link was not followed.
  std::string real = Write("real.exe", PeImage(false, VersionBlock(u"040904B0", 0x409, 0x4B0, SampleStrings())));
  std::string link = dir_ / "link.exe";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  Read(link);
  ExpectNothing();
  Read(dir_ / "missing.exe");
  ExpectNothing();
}

TEST_F(PeVersion, NamesWithBlanksAndTrailingArguments) {
  Bytes image = PeImage(false, VersionBlock(u"040904B0", 0x409, 0x4B0, SampleStrings()));
  Read(Write("Program Files/app.exe", image));
  ExpectSample();

  info_ = {};
  std::string path = Write("agent.exe", image);
  // No file has this whole text as its name, so the reader must drop the argument. The case above
  // shows that it must not simply cut at the first blank.
  Read(path + " -service");
  ExpectSample();
}

TEST(VersionText, Utf16BecomesUtf8) {
  const std::pair<std::u16string, const char *> cases[] = {
      {u"plain", "plain"},
      {u"\u00e9\u20ac", "\xC3\xA9\xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u16string(1, char16_t(0xD800)) + u"x", "\xEF\xBF\xBDx"},
      {std::u16string(1, char16_t(0xDC00)), "\xEF\xBF\xBD"},
  };
  // A surrogate pair becomes one four-byte character. Half a pair, at the front or alone, becomes
  // U+FFFD, and the "x" after it must survive. The halves are built from numbers because a literal
  // may not name them.
  for (const auto &[text, utf8] : cases) {
    Bytes block = VersionBlock(u"040904B0", 0x409, 0x4B0, {{u"ProductName", text}});
    std::string value;
    ASSERT_TRUE(VersionString(block, 0x040904B0, "ProductName", &value));
    EXPECT_EQ(value, utf8);
  }
  EXPECT_STREQ(VersionLanguageName(0x0407), "German (Germany)");
  EXPECT_STREQ(VersionLanguageName(0x7777), "Language Neutral");
}

}  // namespace
