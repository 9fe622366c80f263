// Signature files and requirement texts as they might be found on disk or in settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/CodeSigning.h"

namespace cs = quillet::platform::codesign;

// Offers the same input to each parser in turn; a refusal is a normal outcome, and only an
// accepted value that fails its round trip aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const quillet::platform::ByteView bytes(data, size);
  if (auto signature = cs::Signature::parse(bytes)) {
    // Compared with the whole input, so a parser that tolerated trailing bytes or a second
    // encoding of the same value would abort here.
    if (signature->serialize() != quillet::platform::Bytes(bytes.begin(), bytes.end())) std::abort();
    if (auto cd = cs::CodeDirectory::parse(signature->codeDirectory)) {
      if (cd->serialize() != signature->codeDirectory) std::abort();
    }
    if (auto certificate = cs::Certificate::parse(signature->certificate)) {
      if (certificate->serialize() != signature->certificate) std::abort();
    }
  }
  // Parsed directly as well, so this parser is reached without a valid signature around it.
  if (auto cd = cs::CodeDirectory::parse(bytes)) {
    if (cd->serialize() != quillet::platform::Bytes(bytes.begin(), bytes.end())) std::abort();
  }
  (void)cs::Certificate::parse(bytes);
  if (auto requirement = cs::parseRequirement(std::string_view(reinterpret_cast<const char*>(data), size))) {
    // The first text may differ from the input's spelling; it must only parse again and reproduce
    // itself.
    auto again = cs::parseRequirement(requirement->text());
    if (!again || again->text() != requirement->text()) std::abort();
  }
  return 0;
}
