// A new updater program's signature trailer and the PEM bundle of trusted certificates. The
// first two bytes give the length of the PEM part; the rest is the program file.

#include "fuzz/FuzzFile.h"
#include "update/signing/Signature.h"

#include <cstdlib>

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    std::size_t pemSize = std::min<std::size_t>(size - 2, data[0] * 256u + data[1]);
    const std::string_view pem(reinterpret_cast<const char*>(data + 2), pemSize);
    const auto program = fuzz::WriteScratch("program.exe", data + 2 + pemSize, size - 2 - pemSize);
    // Nothing made up can carry a good signature by a certificate it brings itself.
    if (VerifyProgramSignature(program, pem) == SignatureCheck::Good && pem.empty()) {
        std::abort();
    }
    return 0;
}
