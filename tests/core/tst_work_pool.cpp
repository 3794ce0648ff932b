// The bounded pool: every part runs once, on at most its concurrency of threads, nested work never
// waits for a free thread, failures come back to the waiter, and dropped work never runs.
#include "test_main.h"
#include "work_pool.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

class TstWorkPool : public QObject {
  Q_OBJECT

 private slots:
  void every_part_once_on_bounded_threads_data() {
    QTest::addColumn<int>("concurrency");
    QTest::addColumn<int>("count");
    QTest::newRow("caller only") << 1 << 40;
    QTest::newRow("two, many parts") << 2 << 200;
    QTest::newRow("three, fewer parts than threads") << 3 << 2;
    QTest::newRow("eight") << 8 << 64;
    QTest::newRow("nothing to do") << 4 << 0;
  }
  void every_part_once_on_bounded_threads() {
    QFETCH(int, concurrency);
    QFETCH(int, count);
    WorkPool pool(concurrency);
    QCOMPARE(pool.concurrency(), concurrency);
    std::vector<std::atomic<int>> runs(std::size_t(std::max(count, 1)));
    std::mutex mu;
    std::set<std::thread::id> threads;
    pool.parallel_for(count, [&](int i) {
      runs[std::size_t(i)]++;
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // long enough for threads to join in
      std::lock_guard<std::mutex> l(mu);
      threads.insert(std::this_thread::get_id());
    });
    for (int i = 0; i < count; ++i) QCOMPARE(runs[std::size_t(i)].load(), 1);
    QVERIFY(int(threads.size()) <= concurrency);
    if (concurrency == 1 && count > 0) QVERIFY(threads == std::set<std::thread::id>{std::this_thread::get_id()});
  }

  // Parts that wait for parts of their own: with every pool thread waiting, the waiters run the
  // queued work themselves instead of waiting for a free thread (a hang here is the fault).
  void nested_work_completes_data() {
    QTest::addColumn<int>("concurrency");
    QTest::newRow("1") << 1;
    QTest::newRow("2") << 2;
    QTest::newRow("3") << 3;
  }
  void nested_work_completes() {
    QFETCH(int, concurrency);
    WorkPool pool(concurrency);
    std::atomic<int> leaves{0};
    pool.parallel_for(6,
                      [&](int) { pool.parallel_for(5, [&](int) { pool.parallel_for(4, [&](int) { leaves++; }); }); });
    QCOMPARE(leaves.load(), 6 * 5 * 4);
    // A background task that waits for work it queued itself.
    WorkPool::Task outer = pool.submit([&] {
      WorkPool::Task inner = pool.submit([&] { leaves++; });
      inner.wait();
    });
    outer.wait();
    QCOMPARE(leaves.load(), 6 * 5 * 4 + 1);
  }

  void failure_reaches_the_waiter_after_all_parts() {
    for (int concurrency : {1, 2, 4}) {
      WorkPool pool(concurrency);
      std::atomic<int> finished{0};
      bool thrown = false;
      try {
        pool.parallel_for(16, [&](int i) {
          if (i == 5) throw std::runtime_error("part 5");
          std::this_thread::sleep_for(std::chrono::microseconds(100));
          finished++;
        });
      } catch (const std::runtime_error& e) {
        thrown = QByteArray(e.what()) == "part 5";
      }
      QVERIFY(thrown);
      QCOMPARE(finished.load(), 15);  // nothing of the call runs on after it returned
      WorkPool::Task t = pool.submit([] { throw std::logic_error("task"); });
      QVERIFY_THROWS_EXCEPTION(std::logic_error, t.wait());
    }
  }

  void pending_work_is_run_by_the_waiter_or_dropped() {
    WorkPool pool(1);  // no pool thread: nothing starts before it is waited for
    int ran = 0;
    WorkPool::Task a = pool.submit([&] { ++ran; });
    WorkPool::Task b = pool.submit([&] { ++ran; });
    QCOMPARE(ran, 0);
    QVERIFY(a.run_if_pending());
    QCOMPARE(ran, 1);
    QVERIFY(!a.cancel());  // done already
    QVERIFY(b.cancel());
    b.wait();  // returns at once: dropped work counts as ended
    QCOMPARE(ran, 1);
  }

  void shared_pool_takes_the_injected_concurrency() {
    for (int n : {1, 3, 2}) {
      WorkPool::set_shared_concurrency(n);
      QCOMPARE(WorkPool::shared().concurrency(), n);
    }
    WorkPool::set_shared_concurrency(WorkPool::default_concurrency());
  }
};

MIRELO_TEST_GUILESS_MAIN(TstWorkPool)
#include "tst_work_pool.moc"
