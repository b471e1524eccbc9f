// Replies of the online services: the envelope and the records it carries.
// The first byte picks the record.
#include "online/QuillMarshAuthSession.h"
#include "online/QuillMarshHttpResponsePayload.h"
#include "online/StorePayloads.h"
#include "online/TransferPayloads.h"

#include <variant>

using namespace quillmarsh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An empty input has no selector byte to read, so it is skipped.
    if (size == 0)
        return 0;
    const QByteArray body(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    // Decoders reject bad bodies by throwing; those throws are expected, so only crashes or
    // sanitizer reports count as findings.
    try {
        // The selector byte is taken modulo 4: byte 6 gives case 2, the envelope holding a list of
        // program payloads.
        switch (data[0] % 4) {
        case 0:
            (void)QuillMarshHttpResponsePayload<std::monostate>::fromData(body).errorMessage();
            break;
        case 1:
            (void)QuillMarshHttpResponsePayload<QuillMarshAuthSession>::fromData(body);
            break;
        case 2:
            (void)QuillMarshHttpResponsePayload<QList<QuillMarshProgramResponseDataPayload>>::fromData(body);
            break;
        default:
            (void)QuillMarshHttpResponsePayload<QuillMarshUploadProgramResponseDataPayload>::fromData(body);
            break;
        }
    } catch (const std::exception&) {
    }
    return 0;
}
