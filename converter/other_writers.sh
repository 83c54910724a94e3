#!/usr/bin/env bash
# other_writers.sh FOLDER: pictures from writers other than Pillow, for comparing the two
# converters: ImageMagick (every TIFF compression by sample kind and depth, byte orders,
# white-is-zero, extra samples, floats, CMYK, PNG of each kind and depth, JPEG, GIF with
# each disposal, BMP versions, icons, orientations, resolutions), Netpbm (TIFF, PNG, JPEG,
# BMP, GIF, at 8 and 16 bits, fax codings) and Ghostscript (its PNG, TIFF, JPEG and BMP
# devices), and where they are installed libvips, GraphicsMagick, libtiff's tools (tiffcp's
# strips, tiles, predictors and separate planes), FFmpeg's encoders (APNG too), OpenCV's
# and GIMP's. Each file is named after its writer and kind, its extension in its name too,
# so that no two give the same output.
# Needs convert, Netpbm and gs.
set -u
cd "$1"
convert -size 96x64 gradient:white-black -fill '#808080' -draw 'rectangle 10,10 40,40' \
    -fill '#7f7f7f' -draw 'circle 70,30 80,40' src.png
convert -size 96x64 gradient:red-blue -fill '#80ff00' -draw 'rectangle 10,10 40,40' \
    -alpha set -channel A -fx 'i/w' srca.png
# mk NAME.EXT CONVERT-ARGS...: ImageMagick's picture, as NAME-EXT.EXT
mk() {
    local name=$1
    shift
    convert "$@" "${name%.*}-${name##*.}.${name##*.}" 2>/dev/null || echo "not made: $name" >&2
}
for c in None LZW Zip RLE JPEG Group4 Fax; do
    for t in Bilevel Grayscale Palette TrueColor TrueColorAlpha GrayscaleAlpha; do
        for d in 8 16; do
            mk "im-$c-$t-$d.tif" src.png -type $t -depth $d -compress $c
        done
    done
done
for e in MSB LSB; do
    mk "im-endian-$e.tif" src.png -depth 16 -type TrueColor -endian $e
    mk "im-gendian-$e.tif" src.png -depth 16 -type Grayscale -endian $e
done
mk im-miniswhite.tif src.png -type Grayscale -depth 8 -define tiff:photometric=min-is-white
mk im-assoc.tif srca.png -depth 8 -define tiff:alpha=associated
mk im-unspec.tif srca.png -depth 8 -define tiff:alpha=unspecified
mk im-half.tif src.png -type Grayscale -depth 16 -define quantum:format=floating-point
mk im-float.tif src.png -type Grayscale -depth 32 -define quantum:format=floating-point
mk im-cmyk.tif src.png -colorspace CMYK
mk im-cmyk.jpg src.png -colorspace CMYK
for t in Bilevel Grayscale Palette TrueColor TrueColorAlpha GrayscaleAlpha PaletteAlpha; do
    for d in 1 2 4 8 16; do
        case "$t-$d" in Palette*-16) continue ;; esac # ImageMagick 6 aborts on these
        mk "im-$t-$d.png" src.png -type $t -depth $d
    done
    mk "im-a-$t.png" srca.png -type $t
done
mk im-interlaced.png src.png -interlace PNG
mk im-300.png src.png -density 300 -units PixelsPerInch
mk im-cm.png src.png -density 100 -units PixelsPerCentimeter
for q in 50 95; do
    mk "im-q$q.jpg" src.png -quality $q
    mk "im-gq$q.jpg" src.png -type Grayscale -quality $q
done
mk im-progressive.jpg src.png -interlace JPEG
orientations=(TopLeft TopRight BottomRight BottomLeft LeftTop RightTop RightBottom LeftBottom)
for o in 2 3 4 5 6 7 8; do mk "im-orient$o.jpg" src.png -orient "${orientations[o - 1]}"; done
for o in 2 5 7; do mk "im-orient$o.tif" src.png -orient "${orientations[o - 1]}"; done
for t in Bilevel Grayscale Palette TrueColor; do
    mk "im-$t.gif" src.png -type $t
    mk "im-$t.bmp" src.png -type $t
done
mk im-alpha.gif srca.png
mk im-anim-bg.gif -delay 10 src.png srca.png -dispose Background src.png
mk im-anim-prev.gif -delay 10 src.png srca.png -dispose Previous src.png
mk im-anim-none.gif -delay 10 src.png srca.png src.png
mk im-bmp3.bmp src.png -define bmp:format=bmp3
mk im-bmp2.bmp src.png -define bmp:format=bmp2
mk im-a.bmp srca.png
mk im-icon.ico src.png -define icon:auto-resize=64,32,16
mk im-multi.tif src.png srca.png
mk im-multisize.tif src.png -resize 200% src.png
# Netpbm
pngtopnm src.png >src.ppm
ppmtopgm src.ppm >src.pgm
pgmtopbm -threshold src.pgm >src.pbm
for f in ppm pgm pbm; do
    pnmtotiff src.$f >nb-$f-tif.tif
    pnmtotiff -lzw src.$f >nb-$f-lzw-tif.tif
    pnmtopng src.$f >nb-$f-png.png
    pnmtojpeg src.$f >nb-$f-jpg.jpg
    ppmtobmp src.$f >nb-$f-bmp.bmp
done 2>/dev/null
pnmdepth 65535 src.ppm | pnmtotiff >nb-ppm16-tif.tif
pnmdepth 65535 src.ppm | pnmtotiff -lzw >nb-ppm16-lzw-tif.tif
pnmdepth 65535 src.pgm | pnmtotiff -flate >nb-pgm16-flate-tif.tif
pnmdepth 65535 src.pgm | pnmtopng >nb-pgm16-png.png
pnmtotiff -msb2lsb src.pbm >nb-pbm-msb2lsb-tif.tif
pnmtotiff -g4 src.pbm >nb-pbm-g4-tif.tif
pnmtotiff -g3 src.pbm >nb-pbm-g3-tif.tif
pnmtotiff -minisblack src.pbm >nb-pbm-minisblack-tif.tif
ppmquant 16 src.ppm | ppmtogif >nb-16-gif.gif
ppmquant 256 src.ppm | ppmtogif >nb-256-gif.gif
ppmquant 16 src.ppm | pnmtopng >nb-pal16-png.png
pnmtopng -transparent =#808080 src.ppm >nb-trns-png.png
# Ghostscript's own devices
page='0.5 setgray 0 0 100 100 rectfill 0 setgray 10 10 moveto 80 80 lineto stroke showpage'
for device in png16m:png pnggray:png pngmono:png tiffg4:tif tiff24nc:tif tiffgray:tif \
    tiff32nc:tif jpeggray:jpg jpeg:jpg bmpmono:bmp bmp16m:bmp; do
    gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE="${device%:*}" -r30 \
        -sOutputFile="gs-${device%:*}-${device#*:}.${device#*:}" -c "$page"
done 2>/dev/null
# libvips, when here: TIFF compressions, tiles, 1-bit and 16-bit TIFF, pyramids (pages of
# each size), PNG palettes and depths, JPEG, GIF
if command -v vips >/dev/null; then
    vips colourspace src.png srcg.v b-w 2>/dev/null
    for c in none lzw deflate packbits; do
        vips tiffsave src.png "vips-$c-tif.tif" --compression $c
        vips tiffsave srcg.v "vips-g$c-tif.tif" --compression $c --predictor horizontal
    done
    vips tiffsave src.png vips-tiled-tif.tif --tile --tile-width 32 --tile-height 32
    vips tiffsave srca.png vips-alpha-tif.tif --compression lzw
    vips tiffsave srcg.v vips-1bit-tif.tif --bitdepth 1
    vips tiffsave srcg.v vips-ccitt-tif.tif --bitdepth 1 --compression ccittfax4
    vips tiffsave src.png vips-pyramid-tif.tif --tile --pyramid --tile-width 16 --tile-height 16
    vips cast src.png src16.v ushort --shift
    vips tiffsave src16.v vips-16-tif.tif --compression lzw
    vips pngsave src16.v vips-16-png.png
    vips pngsave src.png vips-palette-png.png --palette --bitdepth 4
    vips pngsave srcg.v vips-g2-png.png --bitdepth 2
    vips pngsave src.png vips-interlaced-png.png --interlace
    vips jpegsave src.png vips-jpg.jpg --Q 80
    vips jpegsave src.png vips-progressive-jpg.jpg --interlace
    vips gifsave src.png vips-gif.gif 2>/dev/null
    rm -f srcg.v src16.v
fi 2>/dev/null
# GraphicsMagick, when here
if command -v gm >/dev/null; then
    for c in None LZW Zip RLE; do
        gm convert src.png -compress $c "gm-$c-tif.tif"
        gm convert src.png -type Grayscale -compress $c "gm-g$c-tif.tif"
    done
    gm convert src.png -depth 16 gm-16-tif.tif
    gm convert src.png -depth 16 gm-16-png.png
    gm convert src.png -type Palette gm-palette-png.png
    gm convert srca.png gm-alpha-png.png
    gm convert src.png -quality 85 gm-jpg.jpg
    gm convert src.png gm-gif.gif
    gm convert src.png gm-bmp.bmp
    gm convert src.png -type Bilevel -compress Group4 gm-g4-tif.tif
fi 2>/dev/null
# libtiff's own tools, when here: strips and tiles of other sizes, predictors, planes
# kept apart, each compression
if command -v tiffcp >/dev/null; then
    convert src.png -depth 8 -type TrueColor -compress None base.tif
    convert src.png -depth 8 -type Grayscale -compress None baseg.tif
    convert src.png -type Bilevel -compress None baseb.tif
    for c in none lzw lzw:2 zip zip:2 packbits; do
        tiffcp -c $c base.tif "lt-${c/:/-p}-tif.tif"
        tiffcp -c $c baseg.tif "lt-g${c/:/-p}-tif.tif"
    done
    tiffcp -s -r 7 base.tif lt-strips7-tif.tif
    tiffcp -t -w 32 -l 16 base.tif lt-tiled-tif.tif
    tiffcp -p separate base.tif lt-planar-tif.tif
    tiffcp -p separate -c lzw base.tif lt-planar-lzw-tif.tif
    tiffcp -c g3 baseb.tif lt-g3-tif.tif
    tiffcp -c g4 baseb.tif lt-g4-tif.tif
    tiffcp base.tif baseg.tif lt-two-tif.tif
    ppm2tiff src.ppm lt-ppm2tiff-tif.tif 2>/dev/null || pngtopnm src.png | ppm2tiff lt-ppm2tiff-tif.tif
    rm -f base.tif baseg.tif baseb.tif
fi 2>/dev/null
# FFmpeg, when here: its own PNG, APNG, BMP, TIFF, GIF and JPEG encoders, each sample layout
if command -v ffmpeg >/dev/null; then
    ff() { ffmpeg -v error -y -i "$1" -frames:v 1 "${@:2}"; }
    for f in gray gray16be rgb24 rgba rgb48be rgba64be pal8 monob ya8 ya16be; do
        ff srca.png -pix_fmt $f "ff-$f-png.png"
    done
    for f in bgr24 bgra gray pal8 monob rgb565le rgb555le rgb444le rgb8 rgb4_byte; do
        ff src.png -pix_fmt $f "ff-$f-bmp.bmp"
    done
    for c in raw packbits lzw deflate; do
        for f in rgb24 rgba gray gray16le rgb48le pal8 monob monow ya8; do
            ff srca.png -pix_fmt $f -compression_algo $c "ff-$c-$f-tif.tif"
        done
    done
    # Its APNG encoder: 4 frames of partial alpha, each frame's dispose and blend ops its
    # own choice (the smallest), and with -pred mixed.
    for f in rgb24 rgba gray ya8 pal8 monob rgb48be; do
        ffmpeg -v error -y -f lavfi -i "testsrc2=size=48x32:rate=5" -frames:v 4 \
            -vf "format=rgba,colorchannelmixer=aa=0.6" -pix_fmt $f -f apng "ff-apng-$f-png.png"
    done
    ffmpeg -v error -y -f lavfi -i "testsrc2=size=48x32:rate=5" -frames:v 4 -pix_fmt rgba \
        -pred mixed -f apng "ff-apng-mixed-png.png"
    ff src.png "ff-gif.gif"
    ff src.png -pix_fmt yuvj420p -q:v 2 "ff-420-jpg.jpg"
    ff src.png -pix_fmt yuvj444p -q:v 2 "ff-444-jpg.jpg"
fi 2>/dev/null
# OpenCV (its Python binding), when here: PNG of each depth and channels, its bilevel PNG,
# TIFF, BMP and JPEG
if /usr/bin/python3 -c 'import cv2' 2>/dev/null; then
    /usr/bin/python3 - <<'OPENCV'
import cv2
import numpy
colour = cv2.imread("srca.png", cv2.IMREAD_UNCHANGED)
grey = cv2.cvtColor(colour, cv2.COLOR_BGRA2GRAY)
wide = (colour.astype(numpy.uint16) * 257)
for name, picture in (("grey", grey), ("bgr", colour[:, :, :3]), ("bgra", colour),
                      ("grey16", grey.astype(numpy.uint16) * 257), ("bgr16", wide[:, :, :3]),
                      ("bgra16", wide)):
    cv2.imwrite(f"cv-{name}-png.png", picture)
    cv2.imwrite(f"cv-{name}-tif.tif", picture)
    if "16" not in name:
        cv2.imwrite(f"cv-{name}-bmp.bmp", picture)
cv2.imwrite("cv-bilevel-png.png", grey, [cv2.IMWRITE_PNG_BILEVEL, 1])
cv2.imwrite("cv-q90-jpg.jpg", colour[:, :, :3], [cv2.IMWRITE_JPEG_QUALITY, 90])
cv2.imwrite("cv-grey-jpg.jpg", grey)
cv2.imwrite("cv-progressive-jpg.jpg", colour[:, :, :3], [cv2.IMWRITE_JPEG_PROGRESSIVE, 1])
cv2.imwrite("cv-packbits-tif.tif", colour, [cv2.IMWRITE_TIFF_COMPRESSION, 32773])
cv2.imwrite("cv-dpi-tif.tif", grey, [cv2.IMWRITE_TIFF_RESUNIT, 2, cv2.IMWRITE_TIFF_XDPI, 300,
                                     cv2.IMWRITE_TIFF_YDPI, 150])
OPENCV
fi 2>/dev/null
# GIMP, when here: its PNG, TIFF of each compression, BMP, JPEG and GIF of RGB, RGBA, grey,
# indexed and black-and-white pictures (in a home of its own, which it fills at start-up)
if command -v gimp-console >/dev/null; then
    mkdir gimp-home
    HOME=$PWD/gimp-home timeout 300 gimp-console -i -d -f -n \
        --batch-interpreter=plug-in-script-fu-eval -b - <<'GIMP'
(define (load name)
  (let ((image (car (gimp-file-load RUN-NONINTERACTIVE name name))))
    (gimp-image-convert-precision image PRECISION-U8-GAMMA)
    image))
(define (layer image) (car (gimp-image-get-active-drawable image)))
(define (save-all image stem)
  (let ((d (layer image)))
    (file-png-save2 RUN-NONINTERACTIVE image d (string-append stem "-png.png") "" 0 9 0 0 0 1 0 0 0)
    (file-png-save2 RUN-NONINTERACTIVE image d (string-append stem "-interlaced-png.png") "" 1 9 0 0 0 1 0 0 0)
    (for-each (lambda (c)
                (file-tiff-save RUN-NONINTERACTIVE image d
                                (string-append stem "-c" (number->string c) "-tif.tif") "" c))
              '(0 1 2 3))
    (file-bmp-save RUN-NONINTERACTIVE image d (string-append stem "-bmp.bmp") "")))
(define (save-jpeg image stem)
  (file-jpeg-save RUN-NONINTERACTIVE image (layer image) (string-append stem "-jpg.jpg") ""
                  0.9 0 1 0 "" 2 1 0 0))
(let ((image (load "src.png")))
  (gimp-image-convert-rgb image)
  (save-all image "gimp-rgb")
  (save-jpeg image "gimp-rgb"))
(let ((image (load "srca.png"))) (save-all image "gimp-rgba"))
(let ((image (load "src.png")))
  (save-all image "gimp-grey")
  (save-jpeg image "gimp-grey"))
(let ((image (load "src.png")))
  (gimp-image-convert-rgb image)
  (gimp-image-convert-indexed image CONVERT-DITHER-NONE CONVERT-PALETTE-GENERATE 16 FALSE FALSE "")
  (save-all image "gimp-indexed")
  (file-gif-save RUN-NONINTERACTIVE image (layer image) "gimp-indexed-gif.gif" "" 0 0 0 0))
(let ((image (load "src.png")))
  (gimp-image-convert-rgb image)
  (gimp-image-convert-indexed image CONVERT-DITHER-NONE CONVERT-PALETTE-MONO 2 FALSE FALSE "")
  (save-all image "gimp-mono"))
(gimp-quit 0)
GIMP
    rm -rf gimp-home
fi >/dev/null 2>&1
rm -f src.png srca.png src.ppm src.pgm src.pbm
