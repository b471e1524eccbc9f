// JSON that scripts hand to native code: return payloads, forms and tables.
// The first byte picks the decoder.
#include "core/FormRecord.h"
#include "core/JsonCoding.h"
#include "core/TableRecord.h"
#include "script/ReturnPayload.h"

using namespace quillmarsh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    try {
        const QJsonValue value = json::parse(bytes);
        switch (data[0] % 3) {
        case 0:
            (void)ReturnPayload::fromJson(value).toJson();
            break;
        case 1:
            (void)FormRecord::fromJson(value).toData();
            break;
        default:
            (void)TableRecord::fromJson(value).toJson();
            break;
        }
    } catch (const std::exception&) {
    }
    return 0;
}
