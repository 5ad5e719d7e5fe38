#include <cstdio>

#include "app/core/log.h"

int main() {
  qv::append_app_log("ui  start");
  std::puts("quonvelli: started");
  return 0;
}
