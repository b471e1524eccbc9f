// The diffusion pipeline's tokenizer: a vocabulary, merges and a prompt, the
// three separated by NUL bytes (missing parts take a small default).
#include "vision/ClipTokenizer.h"

#include <QFile>
#include <QTemporaryDir>

using namespace quillmarsh;

namespace {

// The ids cover every piece the default merges build: "c"+"a" gives "ca", then "ca"+"t</w>" gives
// "cat</w>".
const QByteArray defaultVocabulary = R"({"<|startoftext|>": 1, "<|endoftext|>": 2, "a</w>": 3, "c": 4, "a": 5,
    "t</w>": 6, "ca": 7, "cat</w>": 8, "dog</w>": 9, "d": 10, "o": 11, "do": 12})";
const QByteArray defaultMerges = "#version: 0.2\nc a\nca t</w>\nd o\ndo g</w>\n";

bool write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QTemporaryDir scratch;
    const QList<QByteArray> parts = QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)).split('\0');
    const QString vocabulary = scratch.filePath(QStringLiteral("vocab.json"));
    const QString merges = scratch.filePath(QStringLiteral("merges.txt"));
    // Both files sit in the one static scratch folder and are truncated on each run, so no earlier
    // input leaks into this one; if either write fails, the input is skipped.
    if (!write(vocabulary, parts.size() > 2 ? parts[0] : defaultVocabulary) ||
        !write(merges, parts.size() > 2 ? parts[1] : defaultMerges))
        return 0;
    // Exceptions from loading or tokenizing count as rejected input; only a crash or a sanitizer
    // report fails the run.
    try {
        const ClipTokenizer tokenizer = ClipTokenizer::load(vocabulary, merges);
        (void)tokenizer.tokenize(QString::fromUtf8(parts.last()), 77);
    } catch (const std::exception&) {
    }
    return 0;
}
