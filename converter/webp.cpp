// webp.cpp - not read yet.
#include "picture.h"

namespace picture {

bool openWebp(Picture&, std::wstring& reason) {
    reason = L"not read yet by this converter";
    return false;
}

} // namespace picture
