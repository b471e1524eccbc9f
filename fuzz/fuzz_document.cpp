// Snippet documents as downloaded: decoding never crashes, and a document
// that decodes is written and read back.
#include "core/JsonCoding.h"
#include "core/Program.h"

#include <cstdlib>

using namespace quillmarsh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    Program program;
    try {
        program = Program::fromData(bytes);
    } catch (const std::exception&) {
        return 0;
    }
    QByteArray written;
    try {
        written = program.toData();
    } catch (const EncodingError&) {
        return 0; // e.g. a number JSON cannot hold
    }
    try {
        Program::fromData(written);
    } catch (const std::exception&) {
        std::abort(); // what was written must read back
    }
    return 0;
}
