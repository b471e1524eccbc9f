#pragma once

#include <exception>

class QWidget;

namespace quillmarsh {

class SheetDialog;

enum class DocumentGroupSheetError { noParentWindow };

class DocumentGroupSheetException : public std::exception {
public:
    explicit DocumentGroupSheetException(DocumentGroupSheetError e) : error(e) {}
    const char* what() const noexcept override { return "noParentWindow"; }
    DocumentGroupSheetError error;
};

// Presents a view as a sheet over the active document window.
class DocumentGroupSheet {
public:
    DocumentGroupSheet() = delete;
    // Takes ownership of `content`; throws DocumentGroupSheetException
    // (noParentWindow) when no document window is active, then deletes `content`.
    static SheetDialog* presentFromDocumentGroup(QWidget* content);
};

} // namespace quillmarsh
