/* fake_py_version.c: preloaded into a test interpreter, makes Py_GetVersion answer the text of
 * ZVO_FAKE_PY_VERSION, so an extension's version check can be shown another interpreter. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>

const char *Py_GetVersion(void) {
  const char *fake = getenv("ZVO_FAKE_PY_VERSION");
  if (fake != NULL) return fake;
  const char *(*real)(void) = (const char *(*)(void))dlsym(RTLD_NEXT, "Py_GetVersion");
  return real();
}
