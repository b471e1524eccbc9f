// Model files: the graph reader takes any bytes to a description or an error.
#include "vision/OnnxGraphInfo.h"

using namespace quillmarsh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const OnnxGraphInfo info = OnnxGraphInfo::read(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
        (void)info.outputNames();
    } catch (const std::exception&) {
    }
    return 0;
}
