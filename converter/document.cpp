// document.cpp - not read yet.
#include "document.h"

namespace document {

std::wstring openDocument(const std::string&, facts::Kind, std::uint64_t, Document&) {
    return L"a PDF or PostScript document, which this converter does not read yet";
}

void closeDocument(Document&) {}

std::wstring startRendering(const Document&, std::uint32_t, std::uint32_t, Rendering&) {
    return L"not rendered";
}

bool nextPage(Rendering&, const Document&, picture::Page&, std::wstring& reason, picture::Stopped) {
    reason = L"not rendered";
    return false;
}

std::wstring finishRendering(Rendering&, bool) {
    return L"";
}

} // namespace document
