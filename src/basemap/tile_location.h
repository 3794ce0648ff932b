#pragma once

#include <QString>

// One web-map tile of a request: its place in the requested range and where it lives.
struct TileLocation {
  int col = 0;   // column offset from the first column of the request
  int row = 0;   // row offset from the first row of the request
  QString path;  // cache path
  QString url;

  bool operator==(const TileLocation&) const = default;
};
