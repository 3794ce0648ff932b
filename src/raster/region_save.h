#pragma once

#include "atomic_file.h"
#include "coordinate_transform.h"
#include "raster_band.h"

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

// Saving a geographic region of a rendered layer: the pixel box of the region in the raster, the
// picture cut from the rendering, its geotransform, and the writers of PNG/JPEG pictures and
// 4-band RGBA GeoTIFFs. Plain functions, no widgets.
namespace region_save {

// A geographic region: latitude bounds (latmin, latmax) and longitude bounds (lonmin, lonmax).
struct Region {
  std::pair<double, double> rlat, rlon;
};

// The whole raster's region: the outer corners (0, 0) and (nx, ny) through the geotransform.
// Absent when the geotransform cannot be applied.
std::optional<Region> whole_region(const GeoTransform& aff, int nx, int ny);

// A region's box in raster pixels; x, y is the upper-left corner and may lie outside the raster
// (negative or beyond its size), w and h may be zero or negative for a degenerate region.
struct PixelBox {
  int x = 0, y = 0, w = 0, h = 0;
  bool valid() const { return w > 0 && h > 0; }
  bool operator==(const PixelBox&) const = default;
};

// The box of the region (latmin, latmax) × (lonmin, lonmax): the corners (lonmin, latmax) and
// (lonmax, latmin) in raster pixels; x, y rounded to the nearest integer, then w = ub − x and
// h = vb − y rounded (halves to even). Absent when the geotransform cannot be inverted.
std::optional<PixelBox> pixel_box(std::pair<double, double> rlat, std::pair<double, double> rlon,
                                  const GeoTransform& aff);

// The part of `box` that lies on a raster of nx × ny pixels: `source` in raster pixels and the
// position `dest` where it goes in the box's own picture. `source` is empty without overlap.
struct Cut {
  QRect source;
  QPoint dest;
};
Cut cut(const PixelBox& box, int nx, int ny);

// The region's picture: w × h RGBA8888, white and fully transparent, with the raster's part pasted
// as rendered (its pixels without data stay transparent, so a map or a page shows through them).
// `render` gives the rendering of a raster rectangle (any RGBA format of that size).
// A null image when the box is degenerate or the picture cannot be allocated.
QImage picture(const PixelBox& box, int nx, int ny, const std::function<QImage(const QRect&)>& render);

// A picture handed out a strip of rows at a time, so that a writer holds one strip and never the
// whole picture: `rows(y, n)` gives rows y … y + n − 1 as a width × n RGBA8888 image (not
// premultiplied), or a null image when they cannot be made.
struct Strips {
  int width = 0, height = 0;
  std::function<QImage(int y, int n)> rows;
  bool valid() const { return width > 0 && height > 0 && rows; }
};

// About this many bytes of RGBA make one strip: large enough that the rendering of a strip is
// spread over the work pool and the encoders see long runs, small next to any band of a product.
inline constexpr qint64 STRIP_BYTES = qint64(8) << 20;
// Rows of one strip of a picture `width` pixels wide (at least one).
int strip_rows(int width);

// The region's picture of `picture` above, strip by strip: every row holds the same pixels. The
// raster's part of a strip is rendered when the strip is asked for; rows beside the raster are
// white and transparent without any rendering. Invalid for a degenerate box.
Strips picture_strips(const PixelBox& box, int nx, int ny, std::function<QImage(const QRect&)> render);

// A picture already in memory as strips that point into it (no copy; the strips share the
// picture's pixels and keep them alive).
Strips strips_of(const QImage& rgba);

// The geotransform of a region's picture: the raster's pixel size, no rotation, the origin at the
// region's corner as entered (lonmin, latmax), not snapped to the raster's grid.
GeoTransform geotransform(const GeoTransform& raster_aff, double lonmin, double latmax);

enum class Format { Png, Jpeg, GeoTiff };
// The format of a chosen path by its extension (any case): .png, .jpg/.jpeg, or an extension
// ending in "f" (.tif, .tiff) for GeoTIFF; absent for any other or none.
std::optional<Format> format_for_path(const QString& path);

// The colour bar's picture beside a saved file: stem + "_colorbar.jpg" for a JPEG, else
// stem + "_colorbar.png", in the same folder.
QString colorbar_path(const QString& path);

struct WriteResult {
  bool ok = false;
  QString error;        // the system's or the library's reason when not ok
  bool exists = false;  // refused: something stands at the name and Replace::Refuse was asked
};

// The largest picture a save makes whole, or beyond a raster's own size: 1 GiB of RGBA
// (268 435 456 pixels, 16384²). A save asked for more is refused before anything is made, with
// too_large_text: a picture that size would take gigabytes of memory, or gigabytes of white.
inline constexpr qint64 MAX_PICTURE_BYTES = qint64(1) << 30;
bool picture_too_large(qint64 width, qint64 height);
// "保存範囲が大きすぎます（W × H 画素）．", to be followed by what the user can do about it.
QString too_large_text(qint64 width, qint64 height);

// Whether a write may replace a file already at its name.
using Replace = AtomicFile::Replace;

// How hard a PNG is compressed: the window's saves keep Qt's default (smallest files) for pictures
// up to LARGE_PNG_PIXELS; larger ones, and a batch of many pictures, take zlib's fastest level with
// a fixed row filter, about four times faster for files about a third larger. The pixels are the
// same.
enum class PngEffort { Default, Fast };
inline constexpr long long LARGE_PNG_PIXELS = 4'000'000;

// Writes the picture in the format of `format`: PNG as RGBA (transparent where the picture is),
// JPEG at quality 75 as RGB (alpha dropped, so transparent parts show their white). Written to a temporary name in the
// target folder and renamed, so a failure leaves no partial file and an existing file untouched; a symbolic link at the
// name is replaced, not written through.
//
// A PNG is encoded strip by strip as the strips come, so the memory of a save is one strip
// whatever the picture's size. A JPEG is made whole first (Qt's encoder takes a whole image), as
// 3-byte RGB.
WriteResult write_picture(const QString& path, const Strips& picture, Format format,
                          PngEffort effort = PngEffort::Default, Replace replace = Replace::Allow);
WriteResult write_picture(const QString& path, const QImage& rgba, Format format, PngEffort effort = PngEffort::Default,
                          Replace replace = Replace::Allow);

// Writes a GeoTIFF of four 8-bit bands (red, green, blue, alpha) with the CRS (WKT, may be empty)
// and the geotransform, through GDAL, strip by strip; temporary name then rename, as above.
WriteResult write_rgba_geotiff(const QString& path, const Strips& picture, const GeoTransform& gt,
                               const QString& crs_wkt, Replace replace = Replace::Allow);
WriteResult write_rgba_geotiff(const QString& path, const QImage& rgba, const GeoTransform& gt, const QString& crs_wkt,
                               Replace replace = Replace::Allow);

// Writes the data values of a layer's band for a region: one float32 band holding the band's own
// samples (widened or narrowed to float), on the band's grid `aff` and CRS, cut to the part of `box`
// that lies on the band (as gdal_translate -srcwin does, clipped at the band's edges), so the origin
// is the band's origin moved by the cut's offset. Samples without data keep their value: the band's
// no-data value is the file's no-data value, or NaN when the band has none. A box beside the band
// writes nothing and fails. Temporary name then rename, as above.
WriteResult write_values_geotiff(const QString& path, const RasterBand& band, const PixelBox& box,
                                 const GeoTransform& aff, const QString& crs_wkt, Replace replace = Replace::Allow);

// The box of a geographic region on a file's own grid `file_gt` in its CRS: the smallest box of
// whole pixels that holds the region's outline (its edges followed into the CRS), not clipped to
// the file. Absent when the CRS cannot be had or the region does not map into it.
std::optional<PixelBox> file_pixel_box(const Region& region, const GeoTransform& file_gt, const QString& file_crs_wkt);

// The data values of band `band_number` of the GeoTIFF `source` for a region, written on the
// file's own grid when the layer's grid (`layer_aff`, `layer_crs`) is not the file's (a file
// placed through a warp): the file's CRS, its geotransform moved to the first pixel of the cut,
// and its very samples (as float32, the file's no-data value or NaN), cut to the pixels the
// region covers and clipped to the file. Absent, with nothing written, when the layer's grid is
// the file's own or the file has no grid of its own (no geotransform or CRS): the layer's values
// are then those to write (write_values_geotiff).
std::optional<WriteResult> write_file_values_geotiff(const QString& path, const QString& source, int band_number,
                                                     const Region& region, const GeoTransform& layer_aff,
                                                     const QString& layer_crs, Replace replace = Replace::Allow);

}  // namespace region_save
