// A second start hands its files to the running instance over the user's local socket; every
// message that is not a well-formed list of absolute paths is refused without opening anything.
#include "file_tree.h"
#include "geotiff_fixtures.h"
#include "instance_message.h"
#include "instance_server.h"
#include "process_lock.h"
#include "startup.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <array>
#include <cstdio>
#include <cstring>

namespace {

const QString JA_DIR = QStringLiteral("観測 データ/第 1 期");

QByteArray header(const char* magic, quint8 version, quint32 length) {
  QByteArray h(instance_message::HEADER_BYTES, '\0');
  std::memcpy(h.data(), magic, 4);
  h[4] = char(version);
  qToBigEndian(length, h.data() + 5);
  return h;
}

QByteArray with_header(const QByteArray& payload) {
  return header(instance_message::MAGIC, instance_message::VERSION, quint32(payload.size())) + payload;
}

// Whether a channel of that name is there to connect to: the socket file, or on Windows a named
// pipe with a server (a pipe has no file, and is gone with its last server).
bool channel_exists(const QString& name) {
#ifdef _WIN32
  const QString prefix = QStringLiteral("\\\\.\\pipe\\");
  const QString full = name.startsWith(prefix) ? name : prefix + name;
  if (WaitNamedPipeW(reinterpret_cast<const wchar_t*>(full.utf16()), 1)) return true;
  return GetLastError() == ERROR_SEM_TIMEOUT;  // there, but every instance busy
#else
  return QFileInfo::exists(name);
#endif
}

// This test program, started again as the second start's side of the channel.
int hand_over_main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList args = app.arguments().mid(2);
  const QString name = args.takeFirst();
  return InstanceServer::hand_over(name, args, 2500) ? 0 : 3;
}

// This test program, started again as one of two first starts at the same moment: once told to
// go on standard input, it claims the instance as the program does. The instance then listens
// and waits for the other start's file; the other start hands its file over. The last line
// printed says which it was.
int claim_main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments().mid(2);
  const QString lock_path = args.value(0), name = args.value(1), file = args.value(2);
  std::puts("ready");
  std::fflush(stdout);
  char go = 0;
  if (std::fread(&go, 1, 1, stdin) != 1) return 4;
  InstanceLock lock(lock_path);
  if (startup::claim_instance(lock)) {
    InstanceServer server;
    if (!server.listen(name)) return 5;
    QStringList got;
    QObject::connect(&server, &InstanceServer::files_received, &app, [&](const QStringList& paths) {
      got = paths;
      app.quit();
    });
    QTimer::singleShot(10000, &app, &QCoreApplication::quit);
    app.exec();
    std::printf("instance got %s\n", qPrintable(got.join(QLatin1Char(' '))));
    return 0;
  }
  const bool taken = InstanceServer::hand_over(name, {file}, 2500);
  std::puts(taken ? "handed over" : "not taken");
  return taken ? 0 : 3;
}

}  // namespace

class TestInstanceServer : public QObject {
  Q_OBJECT

  QTemporaryDir _dir;

#ifdef _WIN32
  // A pipe name has no folder: the process id keeps parallel runs apart.
  QString name(const QString& leaf) const {
    return QStringLiteral("mirelo-test-%1-%2").arg(QCoreApplication::applicationPid()).arg(leaf);
  }
#else
  QString name(const QString& leaf) const {
    return _dir.filePath(leaf);
  }
#endif

  // This program as a child that hands `paths` to `server_name`; its exit code (0: taken).
  static int child_hand_over(const QString& server_name, const QStringList& paths, qint64* elapsed_ms = nullptr) {
    QProcess p;
    QElapsedTimer t;
    t.start();
    p.start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--hand-over"), server_name} + paths);
    // The child blocks on its socket; this event loop serves the server meanwhile.
    if (!QTest::qWaitFor([&p] { return p.state() == QProcess::NotRunning; }, 20000)) {
      p.kill();
      p.waitForFinished();
      return -1;
    }
    if (elapsed_ms) *elapsed_ms = t.elapsed();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
  }

  // An in-process peer that sends `bytes` and ends when the server has answered or dropped it.
  static QByteArray send_raw(const QString& server_name, const QByteArray& bytes, bool close_after = false) {
    QLocalSocket peer;
    peer.connectToServer(server_name);
    if (!peer.waitForConnected(2000)) return "no connection";
    QByteArray answer;
    QObject::connect(&peer, &QLocalSocket::readyRead, &peer, [&] { answer += peer.readAll(); });
    peer.write(bytes);
    if (close_after) peer.disconnectFromServer();
    if (!QTest::qWaitFor([&] { return peer.state() == QLocalSocket::UnconnectedState; }, 15000))
      return "still connected";
    return answer;
  }

 private slots:
  void initTestCase() {
    QVERIFY(_dir.isValid());
  }

  void message_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QStringList>("paths");  // empty: refused
    QTest::addColumn<bool>("refused");
    const QStringList ja{QStringLiteral("/データ/第 1 期/dif a.tif"), QStringLiteral("/b.tif")};
    QTest::newRow("Japanese and spaces") << instance_message::encode(ja) << ja << false;
    QTest::newRow("no files") << instance_message::encode({}) << QStringList{} << false;
    QTest::newRow("garbage") << QByteArray("GET / HTTP/1.0\r\n\r\n") << QStringList{} << true;
    QTest::newRow("other version") << header(instance_message::MAGIC, 2, 0) << QStringList{} << true;
    QTest::newRow("100 MB announced") << header(instance_message::MAGIC, 1, 100u << 20) << QStringList{} << true;
    QTest::newRow("shorter than announced") << header(instance_message::MAGIC, 1, 10) + "/a\0" << QStringList{} << true;
    QTest::newRow("bytes after the message") << with_header(QByteArray("/a", 3)) + "x" << QStringList{} << true;
    QTest::newRow("relative path") << with_header(QByteArray("a.tif", 6)) << QStringList{} << true;
    QTest::newRow("empty path") << with_header(QByteArray("\0", 1)) << QStringList{} << true;
    QTest::newRow("byte-order mark before the slash")
        << with_header(QByteArray("\xef\xbb\xbf/a", 6)) << QStringList{} << true;
    QTest::newRow("not UTF-8") << with_header(QByteArray("/a\xff\xfe.tif", 9)) << QStringList{} << true;
    QTest::newRow("last path unterminated") << with_header(QByteArray("/a.tif")) << QStringList{} << true;
  }
  void message() {
    QFETCH(QByteArray, message);
    QFETCH(QStringList, paths);
    QFETCH(bool, refused);
    const instance_message::Payload p = instance_message::decode(message);
    QCOMPARE(!p.paths.has_value(), refused);
    if (!refused) QCOMPARE(*p.paths, paths);
    if (refused) QVERIFY(!p.error.isEmpty());
  }

  void encode_refuses_what_it_cannot_send() {
    QVERIFY(instance_message::encode({QStringLiteral("relative.tif")}).isEmpty());
    const QString huge = QStringLiteral("/") + QString(int(instance_message::MAX_PAYLOAD), QLatin1Char('a'));
    QVERIFY(instance_message::encode({huge}).isEmpty());
  }

  void socket_name_data() {
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("expected");
#ifdef _WIN32
    // A named pipe, whatever the folder.
    QTest::newRow("a pipe name") << "C:/Users/u/AppData/Local/mirelo"
                                 << "mirelo-";
#else
    QTest::newRow("beside the lock") << "/home/u/.local/share/mirelo"
                                     << "/home/u/.local/share/mirelo/settings/mirelo.sock";
#endif
    QTest::newRow("too long for a socket address")
        << QStringLiteral("/home/u/") + QString(120, QLatin1Char('x')) << "mirelo-";
  }
  void socket_name() {
    QFETCH(QString, base);
    QFETCH(QString, expected);
    const QString n = InstanceServer::socket_name(base);
    QVERIFY2(n.startsWith(expected), qPrintable(n));
    QVERIFY(n.toUtf8().size() <= 100);
  }

  // The second start's files reach the running instance, whatever their names; the socket is the
  // user's alone.
  void hands_over_to_a_second_process() {
    InstanceServer server;
    const QString n = name(QStringLiteral("live.sock"));
    QVERIFY(server.listen(n));
#ifndef _WIN32
    // A named pipe has no file mode (Qt gives it an access list for the user instead).
    const auto perms = QFileInfo(server.full_server_name()).permissions();
    QCOMPARE(perms & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser), QFile::ReadOwner | QFile::WriteOwner);
#endif
    QSignalSpy got(&server, &InstanceServer::files_received);
    const QStringList paths{QStringLiteral("/") + JA_DIR + QStringLiteral("/ts 2023.tif"), QStringLiteral("/b.tif")};
    QCOMPARE(child_hand_over(n, paths), 0);
    QCOMPARE(got.count(), 1);
    QCOMPARE(got.first().first().toStringList(), paths);
  }

  // A socket file left by an instance that died: a second start does not wait long on it, and a
  // new instance replaces it and is reached through it.
  void stale_socket_file_is_replaced() {
#ifdef _WIN32
    QSKIP("Windows leaves no stale channel: a named pipe is gone with the process that served it");
#else
    const QString n = name(QStringLiteral("stale.sock"));
    {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      QVERIFY(fd >= 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const QByteArray p = QFile::encodeName(n);
      std::memcpy(addr.sun_path, p.constData(), size_t(p.size()));
      QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::close(fd);
    }
    QVERIFY(QFileInfo::exists(n));
    QCOMPARE(child_hand_over(n, {QStringLiteral("/a.tif")}), 3);

    InstanceServer server;
    QVERIFY(server.listen(n));
    QSignalSpy got(&server, &InstanceServer::files_received);
    QCOMPARE(child_hand_over(n, {QStringLiteral("/a.tif")}), 0);
    QCOMPARE(got.count(), 1);
#endif
  }

  // A socket that another live program serves is not taken away from it.
  void live_socket_is_left_alone() {
    const QString n = name(QStringLiteral("taken.sock"));
    QLocalServer other;
    QVERIFY(other.listen(n));
    InstanceServer server;
    QVERIFY(!server.listen(n));
    QVERIFY(channel_exists(n));
    // The other program is still reached through it.
    QLocalSocket peer;
    peer.connectToServer(n);
    QVERIFY(peer.waitForConnected(2000));
    QVERIFY(other.waitForNewConnection(2000));
  }

  // A running instance that accepts but never answers (hung): the second start gives up in time.
  void hung_instance_is_given_up_on() {
    const QString n = name(QStringLiteral("hung.sock"));
    QLocalServer hung;
    QVERIFY(hung.listen(n));
    qint64 ms = 0;
    QCOMPARE(child_hand_over(n, {QStringLiteral("/a.tif")}, &ms), 3);
    QVERIFY2(ms < 15000, qPrintable(QString::number(ms)));  // loose guard: it did not wait forever
  }

  void nothing_to_hand_over_to() {
    QCOMPARE(child_hand_over(name(QStringLiteral("none.sock")), {"/a.tif"}), 3);
  }

  // Peers that send garbage, too much or too little: refused, nothing opened, and the server goes
  // on taking well-formed messages.
  void bad_peer_is_refused_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("close_after");
    QTest::newRow("garbage") << QByteArray("garbage that is not a message at all") << false;
    QByteArray big(100 << 20, 'x');
    QTest::newRow("100 MB message") << header(instance_message::MAGIC, 1, quint32(big.size())) + big << false;
    QTest::newRow("100 MB after a whole message")
        << with_header(QByteArray("/a.tif", 7)) + QByteArray(100 << 20, '\0') << false;
    QTest::newRow("other version") << header(instance_message::MAGIC, 7, 3) + QByteArray("/a", 3) << false;
    QTest::newRow("relative path") << with_header(QByteArray("a.tif", 6)) << false;
    QTest::newRow("closed half-way") << header(instance_message::MAGIC, 1, 100) + "/a" << true;
  }
  void bad_peer_is_refused() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, close_after);
    InstanceServer server;
    const QString n = name(QStringLiteral("bad.sock"));
    QVERIFY(server.listen(n));
    QSignalSpy got(&server, &InstanceServer::files_received);
    QSignalSpy refused(&server, &InstanceServer::message_refused);
    const QByteArray answer = send_raw(n, bytes, close_after);
    QVERIFY2(answer.isEmpty(), answer.constData());
    QTRY_COMPARE(refused.count(), 1);
    QCOMPARE(got.count(), 0);
    QCOMPARE(send_raw(n, instance_message::encode({QStringLiteral("/ok.tif")})), QByteArray(1, instance_message::ACK));
    QCOMPARE(got.count(), 1);
  }

  // A peer that sends part of a message and then nothing holds its connection for a bounded time.
  void silent_peer_is_dropped() {
    InstanceServer server;
    const QString n = name(QStringLiteral("slow.sock"));
    QVERIFY(server.listen(n));
    QSignalSpy refused(&server, &InstanceServer::message_refused);
    QLocalSocket peer;
    peer.connectToServer(n);
    QVERIFY(peer.waitForConnected(2000));
    peer.write(header(instance_message::MAGIC, 1, 50).left(5));
    QVERIFY(refused.wait(InstanceServer::MESSAGE_TIMEOUT_MS * 3));
    QTRY_COMPARE(peer.state(), QLocalSocket::UnconnectedState);
  }

  // Two first starts at the same moment, again and again: each time exactly one becomes the
  // instance and the other hands its file to it.
  void two_first_starts_make_one_instance() {
    constexpr int TRIALS = 20;
    for (int trial = 0; trial < TRIALS; ++trial) {
      QTemporaryDir dir;
      const QString lock = dir.filePath(QStringLiteral("pid.lock"));
      const QString sock = dir.filePath(QStringLiteral("s.sock"));
      std::array<QProcess, 2> starts;
      for (int i = 0; i < 2; ++i) {
        starts[i].start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--claim"), lock, sock, QStringLiteral("/start%1.tif").arg(i)});
        QVERIFY(starts[i].waitForStarted(10000));
      }
      for (QProcess& p : starts) {
        while (!p.canReadLine()) QVERIFY(p.waitForReadyRead(10000));
        QCOMPARE(p.readLine().trimmed(), QByteArray("ready"));  // a console program on Windows ends lines with CR LF
      }
      for (QProcess& p : starts) p.write("g");
      for (QProcess& p : starts) p.waitForBytesWritten(1000);
      QStringList said;
      for (QProcess& p : starts) {
        QVERIFY(p.waitForFinished(20000));
        // The log shares standard output: the last line is the start's own.
        said << QString::fromLatin1(p.readAllStandardOutput()).trimmed().split(QLatin1Char('\n')).last();
      }
      said.sort();
      QCOMPARE(said.size(), 2);
      QCOMPARE(said[0], QStringLiteral("handed over"));
      QVERIFY2(said[1].startsWith(QStringLiteral("instance got /start")), qPrintable(said.join(" | ")));
      // The lock names the instance, in its two lines.
      QVERIFY(read_lock(lock).valid);
    }
  }

  // The real program twice: the second start hands its file over and ends with status 0; the
  // first opens the file, named with Japanese characters and spaces.
  void second_start_opens_in_the_running_program() {
    QTemporaryDir base;
    QVERIFY(copy_tree(qEnvironmentVariable("MIRELO_RESOURCE_DIR"), base.path()));
    QFile marker(base.filePath(QStringLiteral("settings/splash.json")));
    QVERIFY(marker.open(QIODevice::WriteOnly));
    marker.write("\n");
    marker.close();
    QTemporaryDir data;
    QVERIFY(QDir().mkpath(data.filePath(JA_DIR)));
    using namespace geotiff_fixtures;
    const Grid g = Grid{}.resized(6, 8);
    const QString file = write_single(data.filePath(JA_DIR), ts_name(), g, ramp(g));
    QVERIFY(!file.isEmpty());

#ifdef _WIN32
    const QString program = qEnvironmentVariable("MIRELO_BUILD_BIN") + QStringLiteral("/mirelo.exe");
#else
    const QString program = qEnvironmentVariable("MIRELO_BUILD_BIN") + QStringLiteral("/mirelo");
#endif
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MIRELO_RESOURCE_DIR"), base.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess first;
    first.setProcessEnvironment(env);
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    first.start(program, {});
    const QString sock = InstanceServer::socket_name(base.path());
    QTRY_VERIFY_WITH_TIMEOUT(channel_exists(sock), 30000);

    QProcess second;
    second.setProcessEnvironment(env);
    second.setWorkingDirectory(data.filePath(JA_DIR));
    second.start(program, {QFileInfo(file).fileName()});
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QVERIFY(QString::fromLocal8Bit(second.readAllStandardOutput()).contains(QStringLiteral("handed over")));

    const QString log_path = base.filePath(QStringLiteral("app.log"));
    auto log = [&] {
      QFile f(log_path);
      return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
    };
    // The log is in the system's code page, which may not hold every character of the name (an
    // ANSI code page without Japanese): the name as that code page has it.
    const QString logged_file = QString::fromLocal8Bit(file.toLocal8Bit());
    QTRY_VERIFY_WITH_TIMEOUT(log().contains(QStringLiteral("layer loaded: ") + logged_file), 30000);
    QCOMPARE(first.state(), QProcess::Running);
    first.terminate();
    if (!first.waitForFinished(10000)) {
      first.kill();
      first.waitForFinished();
    }
  }
};

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--hand-over") == 0) return hand_over_main(argc, argv);
  if (argc > 2 && std::strcmp(argv[1], "--claim") == 0) return claim_main(argc, argv);
  QCoreApplication app(argc, argv);
  TestInstanceServer t;
  return QTest::qExec(&t, argc, argv);
}

#include "tst_instance_server.moc"
