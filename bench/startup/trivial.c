/* The plain peer of the start-up benchmark: a C program on libc alone that writes a
   shell.json of the same shape where the program writes its own, then exits. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(void) {
  const char* local = getenv("LOCALAPPDATA");
  if (local == NULL) return 1;
  char path[4096], temp[4096];
  snprintf(path, sizeof path, "%s/Quonvelli/shell.json", local);
  snprintf(temp, sizeof temp, "%s/Quonvelli/shell.json.tmp", local);
  int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 1;
  char text[256];
  int n = snprintf(text, sizeof text, "{\"port\":1,\"pid\":%d,\"windows\":{}}", (int)getpid());
  if (write(fd, text, (size_t)n) != n) return 1;
  close(fd);
  return rename(temp, path) == 0 ? 0 : 1;
}
