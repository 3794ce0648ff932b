#pragma once

#include "coordinate_transform.h"
#include "file_filter.h"
#include "load_color.h"
#include "raster_band.h"
#include "raster_constants.h"
#include "render_kernels.h"

#include <QImage>
#include <QRect>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

class GDALDataset;

// The WKT of geographic WGS 84 (EPSG:4326), the CRS layers are shown in; made once.
const std::string& wgs84_wkt();

// The palette table of the strict reader, read once at start-up (see init_colors).
const PaletteTable& COLORS();
// Reads the shipped palette file into COLORS. On failure: a critical box naming the file and the
// failing line (through the layer prompts), an ERROR log line, and false; the caller ends the program.
bool init_colors();
// Replaces the table (tests).
void set_colors(const PaletteTable& table);

// The value of band 1 of the GeoTIFF at `path` at the pixel containing (lon, lat); 0 when the point
// lies outside the raster; nullopt when the file cannot be read. Reads only that one pixel.
std::optional<double> latlontif_to_val(double lat, double lon, const QString& path);

// How an opened file's grid relates to the file.
enum class Placement {
  AsIs,       // north-up geographic WGS 84 (or a north-up grid without a CRS): the file's own grid
  Warped,     // any other CRS or orientation: a north-up WGS 84 grid resampled (nearest) from the file
  PixelGrid,  // no georeference at all: a stand-in grid, PIXEL_GRID_STEP degrees per pixel from 0°, 0°
};

// Degrees per pixel of the stand-in grid of a file without georeference (smaller for a raster too
// large to fit the map's latitude range with it). Coordinates then read as pixel numbers × 1e-4.
inline constexpr double PIXEL_GRID_STEP = 1e-4;

// An opened GeoTIFF with its georeference, before any band is read. For a warped file, `ds` is the
// warped virtual dataset: its bands, size, geotransform and CRS are the north-up WGS 84 ones.
struct OpenedTif {
  std::shared_ptr<GDALDataset> ds;
  QString path;
  GeoTransform aff;
  QString crs;  // WKT, empty when the file has none
  int rows = 0;
  int cols = 0;
  Placement placement = Placement::AsIs;
  // A warped file: the file's own dataset under the warp (it lives as long as `ds`, and is read only
  // through it). Null otherwise.
  GDALDataset* source = nullptr;
  // A GDAL dataset takes one read at a time: the windowed bands of `ds` share this lock.
  std::shared_ptr<std::mutex> io_lock = std::make_shared<std::mutex>();
};

// The four renderings of the layers.
enum class RenderKind {
  Amplitude,   // aRGB: grey from the brightness, white without an amplitude layer
  Phase,       // pRGB: palette colour of the index, white without a phase layer
  Multiplied,  // mRGB: palette colour darkened by the brightness, white unless both layers exist
  White,       // wRGB: all white
};

// Values under the cursor / to be saved: ("PHS", phase-layer values), ("AMP", amplitude) or ("---").
struct DataArray {
  QString label = QStringLiteral("---");
  const RasterBand* band = nullptr;
  bool in_cm = false;  // UNW values are shown in centimetres
  int band_no = 1;     // the band of its file that the layer holds (the wrapped phase: band 2)
  bool present() const { return band != nullptr; }
  int rows() const { return band ? band->rows() : 0; }
  int cols() const { return band ? band->cols() : 0; }
  // The value as the layer defines it (in the band's precision), NaN for a pixel without data.
  double value(int row, int col) const;
  // A sample of this layer's band, read elsewhere (from its file), as `value` shows it.
  double shown(double sample) const;
};

struct LoadResult {
  std::optional<QString> amp_path;
  std::optional<QString> phs_path;
  bool operator==(const LoadResult&) const = default;
};

struct RenderOptions {
  std::optional<QString> palette_name = std::nullopt;
  bool reversed = false;
  bool doubled = false;  // concerns only the colour bar's drawing
  std::optional<double> min_value = std::nullopt;
  std::optional<double> max_value = std::nullopt;
};

// The layers of one viewer window (an amplitude layer and a phase-like layer of one area), their
// georeference and their renderings.
//
// Renderings are held compactly: the brightness `I` and the palette index `J` (one byte per pixel,
// J_NODATA where the phase layer has no data). The RGBA images are produced from them on demand,
// for the whole raster or any region (tiles), so a large layer does not cost four RGB copies.
// A pixel without data is (255, 255, 255, 0): transparent over the map, white when alpha is dropped.
//
// A band larger than the band memory budget is not read whole: it stays windowed on its file
// (RasterBand), and its brightness or palette index is computed row by row as the pictures ask
// for them, with the same row functions and the mean or range of a pass over the file, so the
// pixels are those of the whole-array rendering. Such a layer has no `I` or `J` array.
class TifData {
 public:
  static constexpr uint8_t J_NODATA = ::J_NODATA;

  TifData() = default;

  // Layers (absent until loaded).
  std::optional<RasterBand> amp;
  std::optional<RasterBand> phs;  // wrapped phase of a DIF file; absent when oth is set
  std::optional<RasterBand> oth;  // band 1 of any other kind; absent when phs is set
  // Georeference shared by the layers.
  std::optional<GeoTransform> aff;
  QString crs;
  std::pair<int, int> shp{0, 0};  // (rows, columns) of the band read last
  QString amppath, phspath;
  std::optional<FileFilter> ampfilt, phsfilt;
  // Renderings: brightness and palette index (empty when absent).
  std::vector<uint8_t> I, J;
  double lonmin = 0, latmax = 0, lonmax = 0, latmin = 0;

  // (rows, columns) of amp, else phs, else oth, else (0, 0).
  std::pair<int, int> shape() const;
  bool has_I() const { return !I.empty() || _amp_windowed; }
  bool has_J() const { return !J.empty() || _phase_windowed; }

  // Bytes of one decoded band above which a band is read windowed, not whole: a part of the
  // physical memory, capped. `bytes` replaces it (tests, benchmarks); nullopt restores it.
  static int64_t band_memory_budget();
  static void set_band_memory_budget(std::optional<int64_t> bytes);

  // Centre of pixel (row, column) → (lon, lat); the pixel containing (lon, lat) → (row, column).
  std::optional<LonLat> txy(double row, double col) const;
  std::optional<std::pair<int64_t, int64_t>> idx(double lon, double lat) const;

  LoadResult load_amp(const std::optional<QString>& filename = std::nullopt);
  LoadResult load_phase(const std::optional<QString>& filename = std::nullopt);
  LoadResult load_drop(const QString& path);

  void prepare_data(const RenderOptions& options = {});
  // The options of the last prepare_data.
  const RenderOptions& render_options() const { return _options; }

  // How prepare_data (also the one at the end of each load) gets the whole-band figures of a
  // windowed layer: exact (the default: a pass over the file when they are not known yet, as a
  // save or an export needs), or provisional meanwhile from the band's small sample, for a window
  // that shows a picture at once and computes the exact figures in the background.
  void set_figures(render_kernels::Figures figures) { _figures = figures; }
  render_kernels::Figures figures() const { return _figures; }
  // Whether the last prepare_data rendered with a figure of a sample: the picture is provisional
  // until the exact figures are known and prepare_data runs again.
  bool provisional() const { return _provisional; }
  // The exact figures that the windowed layers lack: the amplitude's mean, the value layer's range.
  // Each names a copy of its band (sharing the open file), so it may outlive these layers.
  struct PendingFigure {
    RasterBand band;
    render_kernels::Figure figure;
  };
  std::vector<PendingFigure> pending_figures() const;

  // Whether anything has been rendered (the white image exists).
  bool has_render() const { return _rendered; }
  // One rendering as RGBA8888, of the whole raster or of `region` (clipped to it). Null image when
  // nothing has been rendered.
  QImage render_image(RenderKind kind, const QRect& region = QRect()) const;
  // One row segment of a rendering, 4 bytes (R, G, B, A) per pixel.
  void render_row(RenderKind kind, int row, int col0, int count, uint8_t* rgba) const;
  // Rows [row0, row0 + nrows) of the same segment, one after the other (count × 4 bytes each): the
  // pixels of render_row, but each windowed band is read once for all of them, which keeps a pass
  // over a large file close to the cost of decoding it once.
  void render_rows(RenderKind kind, int row0, int nrows, int col0, int count, uint8_t* rgba) const;
  // The parts of the layers' files that could not be read so far (damaged or cut-off blocks of a
  // windowed layer, see RasterBand::unreadable): drawn and read as no data. One entry per file,
  // the rectangles in raster pixels; empty while every read has succeeded. Any thread.
  struct UnreadablePart {
    QString path;
    std::vector<QRect> blocks;
  };
  std::vector<UnreadablePart> unreadable_parts() const;
  // Whether a layer is windowed (as of the last prepare_data).
  bool windowed() const { return _amp_windowed || _phase_windowed; }

  // Sizes of the reduced-resolution copies (overviews) that the layers of `kind` have in common,
  // finest first: only when every layer that kind shows is windowed, and has some. Their pixels are
  // not those of the full-resolution picture: the overviews were made by whoever made them, with
  // their own resampling; a zoomed-out picture made from them is the user's choice (they built the
  // cache) or the file's (it brings its own).
  std::vector<QSize> overview_sizes(RenderKind kind) const;
  // Rows [row0, row0 + nrows) of the rendering of the overviews of that size (whole rows, one after
  // the other), with the mean and ranges of the full-resolution layers. False when one cannot be
  // read (those pixels are then without data).
  bool render_overview_rows(RenderKind kind, QSize level, int row0, int nrows, uint8_t* rgba) const;
  QImage aRGB() const { return render_image(RenderKind::Amplitude); }
  QImage pRGB() const { return render_image(RenderKind::Phase); }
  QImage mRGB() const { return render_image(RenderKind::Multiplied); }
  QImage wRGB() const { return render_image(RenderKind::White); }
  // The 16 colours in use (after the palette choice of the last prepare_data).
  const std::array<std::array<uint8_t, 3>, 16>& palette_rgb() const { return _pal; }

  DataArray get_data_array(bool phase_visible, bool amp_visible) const;
  LonLat center() const;
  std::pair<double, double> resolution() const;
  bool check_region(const OpenedTif& file) const;

  static std::pair<bool, FileFilter> filename_ok(const QString& name, std::optional<FileFilter> kind);
  static std::pair<QStringList, std::optional<FileFilter>> get_filename(const std::optional<QStringList>& filters,
                                                                        const QString& title);
  static bool error(const QString& message);

  // Opens a GeoTIFF (no band read); nullopt with GDAL's message in `error_text`. A file whose CRS is
  // not geographic WGS 84 or whose grid is not north-up is opened through a warp to a north-up WGS 84
  // grid (nearest neighbour, no data carried through), so that every coordinate is a true lon/lat.
  static std::optional<OpenedTif> open(const QString& path, QString* error_text = nullptr);
  // Band `band` of an opened file: read whole, or windowed on the file when it is larger than the
  // band memory budget. nullopt with GDAL's message in `error`; a whole read ends early when a stop
  // is requested of `stop` ("stopped").
  static std::optional<RasterBand> band_of(const OpenedTif& file, int band, QString* error = nullptr,
                                           std::stop_token stop = {});

 private:
  void _report_unreadable(const QString& path, const QString& gdal_message) const;
  // What every load checks before reading: the naming rule, that GDAL opens the file, and that it
  // covers the region of the layer already held. A failure is reported and gives nothing.
  std::optional<std::pair<OpenedTif, FileFilter>> _open_checked(const QString& path, std::optional<FileFilter> kind,
                                                                const QString& bad_name_text, bool other_layer_present,
                                                                const QString& region_text) const;
  std::optional<RasterBand> _read_band(const OpenedTif& file, int band) const;
  bool _same_region(const OpenedTif& file, const GeoTransform& aff, const QString& crs,
                    std::pair<int, int> shape) const;
  std::optional<OpenedTif> _find_interferogram(const QString& folder, const OpenedTif& like) const;
  void _take_georeference(const OpenedTif& file);
  void _make_luts();
  void _render_rows_windowed(RenderKind kind, int row0, int nrows, int col0, int count, uint8_t* rgba) const;
  // Whether `kind` renders all white (a layer it shows is missing).
  bool _all_white(RenderKind kind) const;
  // `count` pixels of `kind` from the samples of the amplitude (a_f or a_d, in its precision) and
  // phase-like band (p_f or p_d), or from the whole layers' brightness `Ir` / index `Jr` where given.
  void _render_samples(RenderKind kind, int count, const float* a_f, const double* a_d, const uint8_t* Ir,
                       const float* p_f, const double* p_d, const uint8_t* Jr, uint8_t* rgba) const;

  bool _rendered = false;
  RenderOptions _options;
  render_kernels::Figures _figures = render_kernels::Figures::Exact;
  bool _provisional = false;
  // Windowed layers, as of the last prepare_data, and what their rows are rendered with.
  bool _amp_windowed = false;
  bool _phase_windowed = false;
  std::optional<double> _amp_mean;
  std::pair<double, double> _bins{0, 0};
  bool _unw = false;
  bool _reversed = false;
  std::array<std::array<uint8_t, 3>, 16> _pal{};
  // RGBA of each (J, I) pair of the multiplied image, and of each brightness for the grey image.
  std::vector<uint32_t> _mul_lut;
  std::array<uint32_t, 256> _grey_lut{};
  std::array<uint32_t, 16> _pal_lut{};
};
