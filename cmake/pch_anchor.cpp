// Anchors a precompiled header of its own; holds no code.
