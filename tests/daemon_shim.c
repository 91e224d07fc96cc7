// SPDX-License-Identifier: MIT
/* Preloaded into the daemon by the end-to-end tests only.
 *
 * glibc's daemon() points standard output at the null device and refuses a
 * stand-in for it, so the log lines would be lost: after the real daemon()
 * this points standard output at $CHECK_MEM_LOG, line buffered, and writes
 * the background process's id to $CHECK_MEM_PIDFILE. With
 * $CHECK_MEM_FAIL_THREAD=N the N-th pthread_create fails, to reach the
 * start-up failures. With $CHECK_MEM_FAIL_ACCESS=E (a number) access() of
 * the low-water mark fails with errno E, as a transient fault would. With
 * $CHECK_MEM_HANG_CHECK_FILE set, while /run/check_mem_sandbox/hang-check-file
 * exists, the daemon's own open() of its check file does not return, as a
 * look-up on a storage that stopped answering (or answers again later). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*daemon_fn)(int, int);
typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
typedef int (*access_fn)(const char*, int);
typedef int (*open_fn)(const char*, int, ...);
static daemon_fn real_daemon;
static create_fn real_create;
static access_fn real_access;
static open_fn real_open;

/* Looked up once, at load, before the daemon has a thread: dlsym takes the
 * dynamic linker's lock, and a command's child forked while another thread
 * held it would wait on it for good in its first open(). */
__attribute__((constructor)) static void find_real(void) {
    real_daemon = (daemon_fn)dlsym(RTLD_NEXT, "daemon");
    real_create = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    real_access = (access_fn)dlsym(RTLD_NEXT, "access");
    real_open = (open_fn)dlsym(RTLD_NEXT, "open");
}

int daemon(int nochdir, int noclose) {
    if (real_daemon == NULL) return -1;
    int ret = real_daemon(nochdir, noclose);
    if (ret != 0) return ret;
    const char* log = getenv("CHECK_MEM_LOG");
    if (log != NULL) {
        int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            close(fd);
            setvbuf(stdout, NULL, _IOLBF, 0);
        }
    }
    const char* pidfile = getenv("CHECK_MEM_PIDFILE");
    if (pidfile != NULL) {
        char tmp[256];
        if (snprintf(tmp, sizeof(tmp), "%s.tmp", pidfile) < (int)sizeof(tmp)) {
            FILE* f = fopen(tmp, "w");
            if (f != NULL) {
                fprintf(f, "%d\n", (int)getpid());
                fclose(f);
                rename(tmp, pidfile);
            }
        }
    }
    return 0;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    static int calls;
    const char* fail = getenv("CHECK_MEM_FAIL_THREAD");
    if (fail != NULL && ++calls == atoi(fail)) return EAGAIN;
    if (real_create == NULL) return EAGAIN;
    return real_create(thread, attr, start, arg);
}

int access(const char* path, int mode) {
    const char* fail = getenv("CHECK_MEM_FAIL_ACCESS");
    if (fail != NULL && strcmp(path, "/plorn_etc/meminfo.txt") == 0) {
        errno = atoi(fail);
        return -1;
    }
    if (real_access == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return real_access(path, mode);
}

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list args;
        va_start(args, flags);
        mode = (mode_t)va_arg(args, int);
        va_end(args);
    }
    /* The daemon's own, not its shells', which inherit the preload. */
    if (getenv("CHECK_MEM_HANG_CHECK_FILE") != NULL && strcmp(path, "/plorn_etc/check_app.txt") == 0 &&
        strcmp(program_invocation_short_name, "check_mem") == 0 &&
        access("/run/check_mem_sandbox/hang-check-file", F_OK) == 0) {
        while (access("/run/check_mem_sandbox/hang-check-file", F_OK) == 0) usleep(100000);
    }
    if (real_open == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return real_open(path, flags, mode);
}
