#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <functional>
#include <optional>

// A file that is either written whole or not at all. The bytes go to a hidden temporary file in
// the target's folder; every write, the flush to disk and the close are checked, and only when all
// of them succeeded is the temporary renamed over the name. On any failure the temporary goes and
// an existing file keeps its bytes. The rename replaces what stands at the name: a symbolic link
// there is replaced, never followed.
//
// QSaveFile is not used: it writes through a symbolic link into its target, and a failed write
// on a full disk could still end in a commit of the truncated file.
class AtomicFile : public QIODevice {
 public:
  enum class Replace {
    Allow,   // an existing file at the name is replaced
    Refuse,  // commit fails (exists() is then true) when something stands at the name
  };

  explicit AtomicFile(QString path, Replace replace = Replace::Allow);
  ~AtomicFile() override;  // removes the temporary file unless committed
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates the temporary file and opens this device for writing.
  bool open();
  // The device's own open: writing only (a reading mode fails); the same as open().
  bool open(OpenMode mode) override;
  // Creates the temporary file for a writer that writes by name (GDAL): write to
  // temporary_path(), then commit().
  bool reserve();
  QString temporary_path() const { return _tmp; }
  QString target_path() const { return _path; }

  // Writes what is buffered, syncs, closes and renames. False (nothing replaced) on any failure.
  bool commit();
  // Drops the temporary file; nothing at the name changes.
  void cancel();

  // The system's text of the first failure, or a reason of our own.
  QString error_text() const { return _error; }
  // Whether commit() failed because the name was taken (Replace::Refuse).
  bool exists() const { return _exists; }

  bool isSequential() const override { return true; }

  // Removes every temporary file of the process that is not yet committed, and makes every later
  // open() fail: the last step before the process ends on a signal. Returns how many went.
  static int remove_all_temporaries();

  // The name of the file that `file_name` (a bare name, no folder) was to become, when it is
  // exactly a temporary name this class makes; absent for every other name. Lets the owner of a
  // folder recognise what a killed process left behind without touching anything else.
  static std::optional<QString> temporary_target(const QString& file_name);

  // Test seam: consulted before each step; a non-zero result is taken as that step's errno.
  enum class Step { Create, Write, Sync, Close, Rename };
  using FaultHook = std::function<int(Step)>;
  static void set_fault_hook(FaultHook hook);

 protected:
  qint64 readData(char*, qint64) override { return -1; }
  qint64 writeData(const char* data, qint64 len) override;

 private:
  bool _create();
  bool _write_all(const char* data, qint64 len);
  bool _flush_buffer();
  bool _fail(int err, const QString& what);
  void _drop();

  QString _path;
  QString _tmp;
  Replace _replace;
  int _fd = -1;
  QByteArray _buffer;
  QString _error;
  bool _failed = false;
  bool _exists = false;
  bool _committed = false;
};
