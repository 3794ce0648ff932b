/*
 * Answers which proxy a request should use by running a proxy auto-config script in a JavaScript
 * engine. `find_proxy` reuses the engine kept for the calling thread or has `_load` build one:
 * native lookups, helper functions, then the script itself. `_call` invokes the script's function
 * and accepts nothing but a string, which `parse_answer` turns into proxy URLs. Both evaluations
 * of script code run under a `Watchdog::Guard`, whose ticket ties them to a deadline kept by a
 * second thread. An engine must stay alive until its guard has finished, as the watchdog holds a
 * bare pointer to it.
 */
#include "pac_script.h"

#include "http_types.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QJSEngine>
#include <QJSValue>
#include <QNetworkInterface>
#include <QObject>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

// The two helpers that need the system; everything else is plain JavaScript below.
class PacNatives : public QObject {
  Q_OBJECT
 public:
  // A dotted IPv4 address is answered without a lookup; other names block the calling thread in
  // `QHostInfo::fromName`, and the first IPv4 result wins.
  Q_INVOKABLE QString resolve(const QString& host) const {
    QHostAddress literal;
    if (literal.setAddress(host) && literal.protocol() == QAbstractSocket::IPv4Protocol) return literal.toString();
    const QHostInfo info = QHostInfo::fromName(host);
    for (const QHostAddress& a : info.addresses())
      if (a.protocol() == QAbstractSocket::IPv4Protocol) return a.toString();
    // No IPv4 address, or a failed lookup. The `dnsResolve` closure turns this into JavaScript
    // null, which `isResolvable` and `isInNet` test for.
    return QString();
  }
  Q_INVOKABLE QString my_ip() const {
    const auto all = QNetworkInterface::allAddresses();
    for (const QHostAddress& a : all)
      if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback()) return a.toString();
    return QStringLiteral("127.0.0.1");
  }
};

// The natives are reachable only through closures; the script never sees the Qt object.
const char* const BIND_NATIVES = R"JS(
(function (n) {
  dnsResolve = function (host) { var r = n.resolve(String(host)); return r === '' ? null : r; };
  myIpAddress = function () { return n.my_ip(); };
})(__pac_natives);
delete __pac_natives;
)JS";

const char* const PAC_HELPERS = R"JS(
function isPlainHostName(host) { return String(host).indexOf('.') < 0; }
function dnsDomainIs(host, domain) {
  host = String(host); domain = String(domain);
  return host.length >= domain.length && host.substring(host.length - domain.length) === domain;
}
function localHostOrDomainIs(host, hostdom) {
  host = String(host); hostdom = String(hostdom);
  return host === hostdom || (host.indexOf('.') < 0 && hostdom.indexOf(host + '.') === 0);
}
function isResolvable(host) { return dnsResolve(host) !== null; }
function convert_addr(ipchars) {
  var b = String(ipchars).split('.');
  return (((b[0] & 0xff) << 24) | ((b[1] & 0xff) << 16) | ((b[2] & 0xff) << 8) | (b[3] & 0xff)) >>> 0;
}
function isInNet(host, pattern, mask) {
  var ip = /^\d+\.\d+\.\d+\.\d+$/.test(String(host)) ? String(host) : dnsResolve(host);
  if (ip === null) return false;
  var m = convert_addr(mask);
  return ((convert_addr(ip) & m) >>> 0) === ((convert_addr(pattern) & m) >>> 0);
}
function dnsDomainLevels(host) { return String(host).split('.').length - 1; }
function shExpMatch(str, pattern) {
  var re = String(pattern).replace(/[.+^${}()|[\]\\\/]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.');
  return new RegExp('^' + re + '$').test(String(str));
}
var __pac_wdays = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var __pac_months = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
function __pac_args(args) {
  var a = Array.prototype.slice.call(args);
  var gmt = a.length > 0 && String(a[a.length - 1]).toUpperCase() === 'GMT';
  if (gmt) a.pop();
  return { a: a, gmt: gmt, now: new Date() };
}
function __pac_in(v, lo, hi) { return lo <= hi ? (v >= lo && v <= hi) : (v >= lo || v <= hi); }
function weekdayRange() {
  var p = __pac_args(arguments);
  var today = p.gmt ? p.now.getUTCDay() : p.now.getDay();
  var w1 = __pac_wdays.indexOf(String(p.a[0]).toUpperCase());
  var w2 = p.a.length > 1 ? __pac_wdays.indexOf(String(p.a[1]).toUpperCase()) : w1;
  if (w1 < 0 || w2 < 0) return false;
  return __pac_in(today, w1, w2);
}
function dateRange() {
  var p = __pac_args(arguments);
  var now = { d: p.gmt ? p.now.getUTCDate() : p.now.getDate(),
              m: p.gmt ? p.now.getUTCMonth() : p.now.getMonth(),
              y: p.gmt ? p.now.getUTCFullYear() : p.now.getFullYear() };
  function part(v) {
    var m = __pac_months.indexOf(String(v).toUpperCase());
    if (m >= 0) return { m: m };
    var n = Number(v);
    return n > 31 ? { y: n } : { d: n };
  }
  var parts = p.a.map(part);
  if (parts.length === 0 || parts.length % 2 === 1 && parts.length !== 1) return false;
  if (parts.length === 1) {
    var x = parts[0];
    return x.d !== undefined ? now.d === x.d : x.m !== undefined ? now.m === x.m : now.y === x.y;
  }
  var lo = {}, hi = {}, half = parts.length / 2, i;
  for (i = 0; i < half; ++i) Object.assign(lo, parts[i]);
  for (i = half; i < parts.length; ++i) Object.assign(hi, parts[i]);
  function key(o) {
    return (o.y !== undefined ? o.y * 10000 : 0) + (o.m !== undefined ? o.m * 100 : 0) + (o.d !== undefined ? o.d : 0);
  }
  var cur = { y: lo.y !== undefined ? now.y : undefined, m: lo.m !== undefined ? now.m : undefined,
              d: lo.d !== undefined ? now.d : undefined };
  return __pac_in(key(cur), key(lo), key(hi));
}
function timeRange() {
  var p = __pac_args(arguments);
  var h = p.gmt ? p.now.getUTCHours() : p.now.getHours();
  var mi = p.gmt ? p.now.getUTCMinutes() : p.now.getMinutes();
  var s = p.gmt ? p.now.getUTCSeconds() : p.now.getSeconds();
  var a = p.a.map(Number);
  if (a.length === 1) return h === a[0];
  if (a.length === 2) return __pac_in(h, a[0], a[1]);
  if (a.length === 4) return __pac_in(h * 60 + mi, a[0] * 60 + a[1], a[2] * 60 + a[3]);
  if (a.length === 6) return __pac_in(h * 3600 + mi * 60 + s, a[0] * 3600 + a[1] * 60 + a[2], a[3] * 3600 + a[4] * 60 + a[5]);
  return false;
}
function alert(message) {}
)JS";

// Gives for example "TypeError: x is not a function"; an error with an empty name is shown by its
// own text form.
QString describe_error(const QJSValue& v) {
  const QString name = v.property(QStringLiteral("name")).toString();
  const QString msg = v.property(QStringLiteral("message")).toString();
  return name.isEmpty() ? v.toString() : name + QStringLiteral(": ") + msg;
}

}  // namespace

// One thread per script, started on the first evaluation and stopped with the script (that is,
// with its session): a PAC session asks the script once per request, and a thread per request
// would cost more than the answer. It interrupts an engine whose evaluation runs past its limit.
class PacScript::Watchdog {
 public:
  Watchdog() : _thread([this] { _run(); }) {}
  ~Watchdog() {
    {
      // The flag changes under the mutex, so the thread cannot test `_stop`, miss the notification
      // and then wait for good.
      std::lock_guard<std::mutex> l(_m);
      _stop = true;
    }
    _cv.notify_all();
    _thread.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Watches one evaluation for as long as it lives (or until `finish`).
  class Guard {
   public:
    Guard(Watchdog& dog, QJSEngine& engine, double seconds) : _dog(dog), _ticket(dog.watch(engine, seconds)) {}
    ~Guard() { finish(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    // Stops watching; returns whether the time limit was hit.
    bool finish() {
      // The evaluation code calls this explicitly and the destructor calls it again, so the first
      // answer is kept and the ticket is given back once.
      if (_done) return _fired;
      _done = true;
      _fired = _dog.finish(_ticket);
      return _fired;
    }

   private:
    Watchdog& _dog;
    std::uint64_t _ticket;
    bool _done = false;
    bool _fired = false;
  };

  // Watches one evaluation on `engine` until `finish` with the returned ticket.
  std::uint64_t watch(QJSEngine& engine, double seconds) {
    // The limit may be a fraction of a second: 0.5 becomes 500,000,000 ticks on a nanosecond
    // clock.
    const auto d = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::uint64_t ticket;
    {
      std::lock_guard<std::mutex> l(_m);
      // Tickets count up from 1 and identify a watch even after others have been erased and its
      // place in the vector has moved.
      ticket = ++_last_ticket;
      _watches.push_back(Watch{ticket, &engine, Clock::now() + d, false});
    }
    // Wakes the thread to work out its waiting time anew, since the new deadline may be earlier
    // than the one it sleeps for.
    _cv.notify_all();
    return ticket;
  }
  // Stops watching; returns whether the time limit was hit.
  bool finish(std::uint64_t ticket) {
    std::lock_guard<std::mutex> l(_m);
    for (auto it = _watches.begin(); it != _watches.end(); ++it) {
      if (it->ticket != ticket) continue;
      const bool fired = it->fired;
      // The thread is not notified here. At worst it wakes at the old deadline, finds no such
      // watch and goes back to waiting.
      _watches.erase(it);
      return fired;
    }
    return false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Watch {
    std::uint64_t ticket;
    QJSEngine* engine;
    Clock::time_point deadline;
    bool fired;
  };

  // Each turn interrupts the engines that are overdue and finds the earliest deadline among the
  // rest. The mutex is held except while waiting, and a spurious wake-up merely costs another
  // turn.
  void _run() {
    std::unique_lock<std::mutex> l(_m);
    while (!_stop) {
      std::optional<Clock::time_point> next;
      const auto now = Clock::now();
      for (Watch& w : _watches) {
        // A fired watch stays in the list until `finish` collects its result; skipping it keeps
        // its past deadline from turning the loop into a busy one.
        if (w.fired) continue;
        if (w.deadline <= now) {
          // Under the lock: `finish` cannot have let the engine go meanwhile.
          w.fired = true;
          w.engine->setInterrupted(true);
        } else if (!next || w.deadline < *next) {
          next = w.deadline;
        }
      }
      if (next)
        _cv.wait_until(l, *next);
      else
        _cv.wait(l);
    }
  }

  std::mutex _m;
  std::condition_variable _cv;
  bool _stop = false;
  std::uint64_t _last_ticket = 0;
  std::vector<Watch> _watches;
  std::thread _thread;  // last: starts once the members above exist
};

struct PacScript::Context {
  PacNatives natives;  // outlives the engine, which refers to it
  QJSEngine engine;
  // Declared after the engine so that it is destroyed before it: a QJSValue belongs to its engine.
  QJSValue find_proxy_for_url;
};

PacScript::PacScript(QString url, QString text, double time_limit_sec)
    : _url(std::move(url)), _text(std::move(text)), _time_limit(time_limit_sec) {}

PacScript::~PacScript() {
  // The engine goes before the watchdog that may still point at it.
  _ctx.reset();
}
// Moving is sound while the watchdog thread runs, because the watchdog and the context live on the
// heap and just change owner. In an assignment the old context is released before the old
// watchdog, as `_ctx` is declared first.
PacScript::PacScript(PacScript&&) noexcept = default;
PacScript& PacScript::operator=(PacScript&&) noexcept = default;

PacScript::Watchdog& PacScript::_watchdog() const {
  if (!_dog) {
    _dog = std::make_unique<Watchdog>();
    ++_watchdog_threads;
  }
  return *_dog;
}

std::unique_ptr<PacScript::Context> PacScript::_load() const {
  auto ctx = std::make_unique<Context>();
  QJSEngine& engine = ctx->engine;
  // Without this the engine would own the parentless object and its garbage collector could delete
  // a member of `Context`.
  QJSEngine::setObjectOwnership(&ctx->natives, QJSEngine::CppOwnership);
  engine.globalObject().setProperty(QStringLiteral("__pac_natives"), engine.newQObject(&ctx->natives));
  // Natives and helpers are in place before the script, whose top-level code may already call
  // them. They run ahead of the guard, so the time limit covers the script's own code alone.
  engine.evaluate(QString::fromLatin1(BIND_NATIVES));
  engine.evaluate(QString::fromLatin1(PAC_HELPERS));
  // Declared after `ctx`, so when an exception leaves this function the watch ends before the
  // engine is destroyed.
  Watchdog::Guard watch(_watchdog(), engine, _time_limit);
  const QJSValue result = engine.evaluate(_text, QStringLiteral("pac.js"));
  // `finish` comes first: after it no interrupt can arrive. The time-out is tested before
  // `isError` so that the message names the limit, and it counts even if the script completed just
  // as the watchdog fired, because the engine is then left interrupted.
  if (watch.finish() || engine.isInterrupted())
    throw HttpError(HttpError::Kind::PACError, QStringLiteral("PAC script interrupted after %1 s").arg(_time_limit));
  if (result.isError()) throw HttpError(HttpError::Kind::PACError, describe_error(result));
  ctx->find_proxy_for_url = engine.globalObject().property(QStringLiteral("FindProxyForURL"));
  if (!ctx->find_proxy_for_url.isCallable())
    throw HttpError(HttpError::Kind::PACError, QStringLiteral("the PAC script defines no FindProxyForURL function"));
  return ctx;
}

QString PacScript::_call(Context& ctx, const QString& url, const QString& host) const {
  Watchdog::Guard watch(_watchdog(), ctx.engine, _time_limit);
  const QJSValue result = ctx.find_proxy_for_url.call({QJSValue(url), QJSValue(host)});
  if (watch.finish() || ctx.engine.isInterrupted())
    throw HttpError(HttpError::Kind::PACError, QStringLiteral("PAC script interrupted after %1 s").arg(_time_limit));
  if (result.isError()) throw HttpError(HttpError::Kind::PACError, describe_error(result));
  // A script function that ends without a return gives undefined, which `toString` would turn into
  // the text "undefined"; it is refused here instead.
  if (!result.isString())
    throw HttpError(HttpError::Kind::PACError, QStringLiteral("FindProxyForURL answered no string"));
  return result.toString();
}

QString PacScript::find_proxy(const QString& url, const QString& host) const {
  // A QJSEngine belongs to the thread that created it, so the kept context serves that thread
  // only.
  const auto me = std::this_thread::get_id();
  if (_ctx && _ctx_thread == me) {
    try {
      return _call(*_ctx, url, host);
    } catch (...) {
      _ctx.reset();  // an interrupted or failed engine is not used again
      throw;
    }
  }
  // Reached on first use, after a failure dropped the context, or from another thread. The new
  // context is kept only when the call succeeded and none is held yet; otherwise it ends with this
  // call, and the first thread keeps its own.
  std::unique_ptr<Context> ctx = _load();
  const QString answer = _call(*ctx, url, host);
  if (!_ctx) {
    _ctx = std::move(ctx);
    _ctx_thread = me;
  }
  return answer;
}

QStringList PacScript::parse_answer(const QString& answer) {
  QStringList out;
  const QStringList entries = answer.split(QLatin1Char(';'), Qt::SkipEmptyParts);
  for (const QString& raw : entries) {
    // `simplified` trims the blank left after a semicolon and turns tabs and runs of spaces into
    // single spaces, so the split yields clean words.
    const QStringList words = raw.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty()) continue;
    const QString type = words[0].toUpper();
    if (type == QLatin1String("DIRECT")) {
      out << QStringLiteral("DIRECT");
      continue;
    }
    if (words.size() < 2) continue;
    const QString hostport = words[1];
    if (type == QLatin1String("PROXY") || type == QLatin1String("HTTP"))
      out << QStringLiteral("http://") + hostport;
    else if (type == QLatin1String("HTTPS"))
      out << QStringLiteral("https://") + hostport;
    else if (type == QLatin1String("SOCKS") || type == QLatin1String("SOCKS5"))
      out << QStringLiteral("socks5://") + hostport;
    else if (type == QLatin1String("SOCKS4"))
      out << QStringLiteral("socks4://") + hostport;
  }
  return out;
}

#include "pac_script.moc"
