// A composition pass as a job: the tiles it hands back do not depend on the pool's threads, and
// a cancelled pass hands back nothing more while the newer one completes.
#include "composition_job.h"
#include "geotiff_fixtures.h"
#include "layer_prompts.h"
#include "pass_series.h"
#include "path_utils.h"
#include "test_main.h"
#include "tifdata.h"
#include "work_pool.h"

#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

using namespace composition;
using namespace geotiff_fixtures;

namespace {

// Loading questions answered "Yes": the phase comes from the interferogram too.
class AcceptingPrompts : public LayerPrompts {
 public:
  bool ask(const QString&) override { return true; }
  void critical(const QString&, const QString&) override {}
  Files get_files(const std::optional<QStringList>&, const QString&) override { return {}; }
};

struct Handed {
  QPoint at;
  TileLayer layer;
  QImage image;
  bool complete;
  bool operator==(const Handed&) const = default;
};

// A map picture of its own for every scene tile; positions left of the raster miss a map tile,
// and every fifth position brings a finished tile (a kept one) instead of a picture.
MapSource map_of(const MapTileAt& at, int T) {
  MapSource s;
  const bool kept = (at.at.x() / T + at.at.y() / T) % 5 == 0;
  QImage pic(kept ? T : 75, kept ? T : 75, QImage::Format_RGB32);
  for (int y = 0; y < pic.height(); ++y)
    for (int x = 0; x < pic.width(); ++x)
      pic.setPixel(x, y, qRgb((x * 3 + at.at.x()) & 255, (y * 5 + at.at.y()) & 255, (x ^ y) & 255));
  (kept ? s.tile : s.picture) = pic;
  if (at.at.x() < 0) s.missing << QStringLiteral("missing/%1/%2.png").arg(at.at.x()).arg(at.at.y());
  return s;
}

}  // namespace

class TstCompositionJob : public QObject {
  Q_OBJECT

  QTemporaryDir _dir;
  QTemporaryDir _user;
  TifData _tif;
  static constexpr int T = 32;

  // A pass over the whole raster and one tile around it at `zoom`, with the map multiplied.
  PassRequest request(double zoom) const {
    const auto [th, tw] = _tif.shape();
    PassRequest r;
    r.layers = &_tif;
    r.kind = RenderKind::Multiplied;
    r.blend = BlendMode::Multiply;
    r.geometry = layer_geometry(zoom, tw, th);
    r.tile_size = T;
    const Band band = band_of(QPointF(-T, -T), QPointF(r.geometry.sw + T, r.geometry.sh + T), T);
    r.layer_at = layer_tile_positions(band, r.geometry, T);
    for (const QPoint& p : band_tile_positions(band, T)) r.map_at.push_back(MapTileAt{p, p.x() * 0.01, p.y() * 0.01});
    r.map_source = [](const MapTileAt& at) { return map_of(at, T); };
    return r;
  }

  static std::vector<Handed> run(CompositionJob& job) {
    std::vector<Handed> out;
    const bool done = job.run([&](TileReady&& t) { out.push_back({t.position, t.layer, t.image, t.complete}); });
    return done ? out : std::vector<Handed>();
  }

 private slots:
  void initTestCase() {
    path_utils::set_bases(qEnvironmentVariable("MIRELO_RESOURCE_DIR"), _user.path());
    QVERIFY(init_colors());
    set_layer_prompts(std::make_shared<AcceptingPrompts>());
    // Odd sizes: edge tiles are partly outside the raster; no-data patches are transparent.
    const Grid g = Grid{}.resized(203, 277);
    std::vector<double> amp = filled(g, 50.0);
    for (int r = 0; r < g.rows; ++r)
      for (int c = 0; c < g.cols; ++c)
        amp[size_t(r) * g.cols + c] = (r / 23 + c / 19) % 5 == 0 ? -9999 : 20 + (r * 7 + c * 3) % 80;
    const QString p = write_dif(_dir.path(), g, amp, ramp(g, 0.0), dif_name(), -9999.0);
    QVERIFY(_tif.load_drop(p).phs_path);
    QVERIFY(_tif.has_render());
    set_layer_prompts(nullptr);
  }

  void cleanup() { WorkPool::set_shared_concurrency(WorkPool::default_concurrency()); }

  // Layer tiles first, in the request's order, then the map over the band; whatever the pool's
  // concurrency, the same tiles with the same pixels come back in the same order.
  void threads_do_not_change_results_data() {
    QTest::addColumn<double>("zoom");
    QTest::newRow("1/4, whole picture scaled") << 0.25;
    QTest::newRow("1/2, tile by tile") << 0.5;
    QTest::newRow("1") << 1.0;
    QTest::newRow("2") << 2.0;
  }
  void threads_do_not_change_results() {
    QFETCH(double, zoom);
    WorkPool::set_shared_concurrency(1);
    CompositionJob alone_job(request(zoom));
    const std::vector<Handed> alone = run(alone_job);
    const std::size_t layers = request(zoom).layer_at.size(), maps = request(zoom).map_at.size();
    QCOMPARE(alone.size(), layers + maps);
    QVERIFY(layers >= 4);
    for (std::size_t i = 0; i < alone.size(); ++i) {
      QCOMPARE(alone[i].layer, i < layers ? TileLayer::Layer : TileLayer::Map);
      QCOMPARE(alone[i].image.size(), QSize(T, T));
      QCOMPARE(alone[i].complete, alone[i].layer == TileLayer::Layer || alone[i].at.x() >= 0);
    }
    for (int concurrency : {2, 4}) {
      WorkPool::set_shared_concurrency(concurrency);
      CompositionJob job(request(zoom));
      const std::vector<Handed> shared = run(job);
      QCOMPARE(shared.size(), alone.size());
      for (std::size_t i = 0; i < alone.size(); ++i) {
        QCOMPARE(shared[i].at, alone[i].at);
        QCOMPARE(shared[i].layer, alone[i].layer);
        QCOMPARE(shared[i].complete, alone[i].complete);
        QVERIFY2(shared[i].image == alone[i].image,
                 qPrintable(QStringLiteral("tile %1 at %2,%3").arg(i).arg(alone[i].at.x()).arg(alone[i].at.y())));
      }
    }
  }

  // A newer pass begun while a pass hands back its tiles cancels it: the older one hands back
  // nothing more and reports that it was cancelled; the newer one hands back every tile, the same
  // as a pass that nothing interrupted. The cancel may also come from another thread.
  void newer_pass_cancels_older_data() {
    QTest::addColumn<double>("zoom");
    QTest::addColumn<bool>("in_map");  // cancelled while handing back map tiles, else layer tiles
    QTest::addColumn<bool>("elsewhere");
    QTest::addColumn<int>("concurrency");
    QTest::newRow("1/4, layer tiles") << 0.25 << false << false << 2;
    QTest::newRow("1/2, layer tiles") << 0.5 << false << false << 2;
    QTest::newRow("2, layer tiles") << 2.0 << false << false << 2;
    QTest::newRow("2, map tiles") << 2.0 << true << false << 2;
    QTest::newRow("2, layer tiles, one thread") << 2.0 << false << false << 1;
    QTest::newRow("1/4, cancelled from another thread") << 0.25 << false << true << 2;
    QTest::newRow("2, map tiles, from another thread") << 2.0 << true << true << 2;
  }
  void newer_pass_cancels_older() {
    QFETCH(double, zoom);
    QFETCH(bool, in_map);
    QFETCH(bool, elsewhere);
    QFETCH(int, concurrency);
    WorkPool::set_shared_concurrency(concurrency);
    CompositionJob whole_job(request(zoom));
    const std::vector<Handed> whole = run(whole_job);
    QVERIFY(!whole.empty());

    PassSeries series;
    const std::shared_ptr<CompositionJob> older = series.begin(request(zoom));
    const std::size_t cancel_after = in_map ? older->request().layer_at.size() + 1 : 1;
    std::size_t handed = 0, after_cancel = 0;
    std::vector<Handed> newer_tiles;
    bool newer_done = false;
    const bool older_done = older->run([&](TileReady&&) {
      if (older->cancelled()) ++after_cancel;
      if (++handed != cancel_after) return;
      if (elsewhere) {
        std::thread other([&] { older->cancel(); });
        other.join();
      }
      const std::shared_ptr<CompositionJob> newer = series.begin(request(zoom));
      QVERIFY(older->cancelled());
      newer_done = newer->run([&](TileReady&& t) {
        newer_tiles.push_back({t.position, t.layer, t.image, t.complete});
      });
    });
    QVERIFY(!older_done);
    QCOMPARE(handed, cancel_after);
    QCOMPARE(after_cancel, std::size_t(0));
    QVERIFY(newer_done);
    QVERIFY(newer_tiles == whole);
  }

  // A map picture that cannot be had fails the pass after its started work has ended.
  void missing_picture_fails_the_pass() {
    PassRequest r = request(1.0);
    r.map_source = [](const MapTileAt&) { return MapSource{}; };
    CompositionJob job(std::move(r));
    bool threw = false;
    try {
      job.run([](TileReady&&) {});
    } catch (const std::exception& e) {
      threw = QString::fromStdString(e.what()).startsWith(QStringLiteral("No memory for the map picture"));
    }
    QVERIFY(threw);
  }
};

MIRELO_TEST_GUILESS_MAIN(TstCompositionJob)
#include "tst_composition_job.moc"
