// The DOM layer against bare expat: a document made, loaded from a 1 MiB ModifyInstance
// body and released, against expat parsing the same bytes with no handlers set, printed
// as the ratio ours/expat after the usual table. The difference is what building the
// tree (nodes, attributes, texts, the name index) costs on top of the parse itself.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <string>

#include "foundation/xml_dom.h"
#include "ratio_reporter.h"

namespace {

// A request as a group-configuration peer sends it: options, the three passwords and
// escaped certificates, repeated until the body reaches 1 MiB.
std::string ModifyInstanceBody() {
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">\n<MESSAGE "
      "ID=\"42\" "
      "PROTOCOLVERSION=\"1.0\">\n<SIMPLEREQ>\n<IMETHODCALL NAME=\"ModifyInstance\">\n<LOCALNAMESPACEPATH>"
      "<NAMESPACE NAME=\"root\"/><NAMESPACE NAME=\"tarnex\"/></LOCALNAMESPACEPATH>\n"
      "<IPARAMVALUE NAME=\"ModifiedInstance\">\n<INSTANCE CLASSNAME=\"Tnx_Proxy\">\n";
  const std::string tail = "</INSTANCE>\n</IPARAMVALUE>\n</IMETHODCALL>\n</SIMPLEREQ>\n</MESSAGE>\n</CIM>\n";
  std::string certificate = "-----BEGIN+CERTIFICATE-----%0A";
  for (int line = 0; line < 20; ++line)
    certificate += "MIIDazCCAlOgAwIBAgIUQk5zZ3J0bWFuYWdlbWVudHNlcnZlcjAeFw0yNjAx%0A";
  certificate += "-----END+CERTIFICATE-----%0A";
  auto property = [](const std::string &name, const std::string &value) {
    return "<PROPERTY NAME=\"" + name + "\" TYPE=\"string\">\n<VALUE>" + value + "</VALUE>\n</PROPERTY>\n";
  };
  std::string body = head;
  const size_t goal = (1u << 20) - tail.size();
  for (int round = 0;; ++round) {
    const std::string n = std::to_string(round);
    const std::string group =
        property("administrator", "0123456789ABCDEF0123456789ABCDEF") + property("IPRestriction", "true") +
        property("LocalAccessType", "Administrator") +
        property("AdministratorIPInclude", "10.0.0.1-10.0.0.255;192.168.1.0-192.168.1.255") +
        property("ZRNameList", "mgmt-" + n + ".example &amp; mgmt-b.example") +
        property("ZRCert" + n, certificate);
    if (body.size() + group.size() > goal) break;
    body += group;
  }
  // One last option whose value makes the body exactly 1 MiB.
  const size_t frame = property("Filler", "").size();
  if (body.size() + frame < goal) body += property("Filler", std::string(goal - body.size() - frame, 'f'));
  return body + tail;
}

const std::string &Body() {
  static const std::string body = ModifyInstanceBody();
  return body;
}

void BM_Dom_LoadModifyInstance1MiB(benchmark::State &state) {
  const std::string &body = Body();
  for (auto _ : state) {
    DOM_Document *document = DOM_Implementation_createDocument(nullptr, nullptr, nullptr);
    const int loaded = DOM_DocumentLS_load(document, body.data(), body.size());
    benchmark::DoNotOptimize(DOM_Document_getElementsByTagName(document, "PROPERTY"));
    DOM_Document_destroyNode(document, document);
    if (!loaded) {
      state.SkipWithError("the body did not load");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

void BM_Expat_ParseModifyInstance1MiB(benchmark::State &state) {
  const std::string &body = Body();
  for (auto _ : state) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    const XML_Status status = XML_Parse(parser, body.data(), static_cast<int>(body.size()), XML_TRUE);
    XML_ParserFree(parser);
    if (status != XML_STATUS_OK) {
      state.SkipWithError("expat refused the body");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

BENCHMARK(BM_Dom_LoadModifyInstance1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Expat_ParseModifyInstance1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  return kovabench::RunWithRatios(argc, argv,
                                  {{"DOM load/expat parse, 1 MiB ModifyInstance body",
                                    "BM_Dom_LoadModifyInstance1MiB", "BM_Expat_ParseModifyInstance1MiB"}});
}
