// Linked into the programs of the build tree that do not sit beside the model
// reader (the tests, the benchmarks): they run the reader this build made. The
// application is never linked with it, so it runs only the reader beside it.
#include "vision/ModelReader.h"

namespace {

const bool named = [] {
    quillmarsh::ModelReader::useReader(QStringLiteral(QUILLMARSH_MODEL_READER_BUILD_PATH));
    return true;
}();

} // namespace
