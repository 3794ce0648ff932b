// Overviews of the window's files, built on the user's request (the canvas menu).
#include "overview_build.h"
#include "viewer.h"

#include <QAction>

QAction* Viewer::overviews_action() {
  auto* action = findChild<QAction*>(QStringLiteral("overviews_action"));
  if (!action) {
    action = new QAction(QStringLiteral("概観を作成（大きなファイル用）"), this);
    action->setObjectName(QStringLiteral("overviews_action"));
    connect(action, &QAction::triggered, this, &Viewer::build_overviews);
  }
  const bool loaded = !tifdata.amppath.isEmpty() || !tifdata.phspath.isEmpty();
  action->setEnabled(loaded && !(overview_build && overview_build->running()));
  return action;
}

void Viewer::build_overviews() {
  // The files shown now, each once (an interferogram often gives both layers).
  QStringList paths;
  for (const QString& p : {tifdata.amppath, tifdata.phspath})
    if (!p.isEmpty() && !paths.contains(p)) paths << p;
  if (paths.isEmpty()) return;
  if (!overview_build) overview_build = new OverviewBuild(this);
  overview_build->start(paths);
}
