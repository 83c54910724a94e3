#!/bin/sh
# rpmbuild's step after the install, for the RPM: every file of the package dated by
# SOURCE_DATE_EPOCH, so that two builds of one commit give the same bytes whatever the
# times of the files in the working tree (rpm itself only clamps newer times).
set -e
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    find "$RPM_BUILD_ROOT" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
fi
