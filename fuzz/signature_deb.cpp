// A crafted .deb is never verified unless it is the signed fixture.
#include "signature_file.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  return fuzz::check_installer(data, size, "corpus/signature_deb/signed.deb", "installer.deb");
}
