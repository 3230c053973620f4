/* Preloaded into a benchmark child: the number of processors glibc reports
   (what std::thread::hardware_concurrency asks) is $LUMENO_FAKE_NPROCS. */
#include <stdlib.h>

int get_nprocs(void) {
    const char* text = getenv("LUMENO_FAKE_NPROCS");
    return text != NULL ? atoi(text) : 1;
}

int get_nprocs_conf(void) {
    return get_nprocs();
}
