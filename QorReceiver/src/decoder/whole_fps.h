// The frame rate as the hardware decoder libraries take it: an int,
// truncated toward zero (29.97 becomes 29). A rate that is not a number, is
// negative or does not fit an int becomes 0; the libraries only log it.
#pragma once
#include <climits>

inline int WholeFps(double fps) {
  if (!(fps >= 0.0) || fps >= static_cast<double>(INT_MAX)) return 0;
  return static_cast<int>(fps);
}
