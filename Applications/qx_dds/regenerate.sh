#!/bin/sh
# Regenerates the message types in generated/ from the IDL in idl/ with
# fastddsgen (Debian package fastddsgen; needs Java). Building needs neither:
# the generated code is kept in the repository. Run after changing an IDL file.
set -e
cd "$(dirname "$0")"
rm -rf generated
mkdir generated
cd idl
fastddsgen -replace -d ../generated -I . Time.idl Header.idl RegionOfInterest.idl CameraInfo.idl \
    Image.idl PointField.idl PointCloud2.idl
