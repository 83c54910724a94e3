// tiff.cpp - not read yet.
#include "picture.h"

namespace picture {

bool openTiff(Picture&, std::wstring& reason) {
    reason = L"not read yet by this converter";
    return false;
}

} // namespace picture
