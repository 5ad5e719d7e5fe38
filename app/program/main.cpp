// quonvelli: the desktop program. Everything happens in `run` (startup.h).
#include "app/program/startup.h"

int main() { return qv::program::run(); }
