#pragma once

#include <QString>
#include <QStringList>

// A proxy auto-config script. Each evaluation runs in a fresh QJSEngine that holds nothing but
// the standard PAC helper functions (no file, network or Qt access) and is interrupted when it
// runs longer than the time limit: the script comes from the network and is not trusted.
class PacScript {
 public:
  static constexpr double DEFAULT_TIME_LIMIT = 2.0;

  PacScript(QString url, QString text, double time_limit_sec = DEFAULT_TIME_LIMIT);

  const QString& url() const { return _url; }
  const QString& text() const { return _text; }

  // The script's answer to FindProxyForURL(url, host), e.g. "PROXY 10.0.0.1:8080; DIRECT".
  // Throws HttpError(PACError) when the script fails, answers no string or runs too long.
  QString find_proxy(const QString& url, const QString& host) const;

  // The entries of an answer as proxy URLs for the HTTP client, in order; "DIRECT" stays
  // "DIRECT". Unknown entries are left out.
  static QStringList parse_answer(const QString& answer);

 private:
  QString _url;
  QString _text;
  double _time_limit;
};
