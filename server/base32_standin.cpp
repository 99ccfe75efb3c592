// Stand-in for the foundation's base-32 digits until its unique-name module lands;
// weak, so the foundation's definition replaces it.
#include <cstdint>

__attribute__((weak)) char *EncodeBase32(uint32_t number, char *buffer, int width) {
  static const char kDigits[] = "0123456789ABCDEFGHJKLMNPQRSTVWXY";
  for (int i = width - 1; i >= 0; --i) {
    buffer[i] = kDigits[number % 32];
    number /= 32;
  }
  buffer[width < 0 ? 0 : width] = '\0';
  return buffer;
}
