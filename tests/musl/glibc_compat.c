// SPDX-License-Identifier: MIT
/* Linked into the musl test programs only: the glibc symbols that Debian's
 * libstdc++.a and libgcc_eh.a refer to and musl lacks. */
#include <errno.h>
#include <link.h>
#include <locale.h>
#include <stdint.h>
#include <string.h>
#include <sys/random.h>

/* Never single-threaded: libstdc++ keeps its atomic reference counts. */
char __libc_single_threaded = 0;

/* How Debian's unwinder (libgcc_eh, built for glibc 2.36) finds the frame
 * data of a code address: it asks glibc, and nothing else in a static
 * program. Without an answer nothing can be thrown, not even what the C++
 * library throws and catches itself (a stream's read that fails: the
 * harness reads /proc files of processes that may end meanwhile), and
 * the program aborts. The answer is the program's own PT_GNU_EH_FRAME,
 * which --eh-frame-hdr puts into the test programs (tests/CMakeLists.txt).
 * glibc's layout for MIPS: no data base, no entry count. */
struct dl_find_object {
    unsigned long long dlfo_flags;
    void* dlfo_map_start;
    void* dlfo_map_end;
    struct link_map* dlfo_link_map;
    void* dlfo_eh_frame;
    unsigned long long dlfo_reserved[7];
};

struct frame_search {
    uintptr_t pc;
    struct dl_find_object* result;
};

static int find_frames(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    struct frame_search* search = data;
    const ElfW(Phdr)* load = NULL;
    void* eh_frame = NULL;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
        uintptr_t start = info->dlpi_addr + ph->p_vaddr;
        if (ph->p_type == PT_LOAD && search->pc - start < ph->p_memsz) load = ph;
        if (ph->p_type == PT_GNU_EH_FRAME) eh_frame = (void*)start;
    }
    if (load == NULL || eh_frame == NULL) return 0;
    memset(search->result, 0, sizeof(*search->result));
    search->result->dlfo_map_start = (void*)(info->dlpi_addr + load->p_vaddr);
    search->result->dlfo_map_end = (char*)search->result->dlfo_map_start + load->p_memsz;
    search->result->dlfo_eh_frame = eh_frame;
    return 1;
}

int _dl_find_object(void* pc, struct dl_find_object* result) {
    struct frame_search search = {(uintptr_t)pc, result};
    return dl_iterate_phdr(find_frames, &search) ? 0 : -1;
}

/* For std::random_device. */
uint32_t arc4random(void) {
    uint32_t value = 0;
    if (getrandom(&value, sizeof(value), 0) != (long)sizeof(value)) value = 0;
    return value;
}

/* libstdc++'s ctype<char> reads the classification and case tables out of
 * the locale object, at glibc's offsets. The C locale handed to it is laid
 * out for both: musl's category pointers first (all null: the C locale),
 * glibc's table pointers where glibc keeps them, filled from musl's
 * glibc-compatible tables. Only the C locale exists in the tests. */
struct both_locales {
    const void* musl_categories[6];
    const void* glibc_categories_rest[7];
    const unsigned short* ctype_b;
    const int32_t* ctype_tolower;
    const int32_t* ctype_toupper;
    const char* names[13];
};
static struct both_locales c_locale;

/* musl's, for binaries built against glibc; not in its headers. */
const unsigned short** __ctype_b_loc(void);
const int32_t** __ctype_tolower_loc(void);
const int32_t** __ctype_toupper_loc(void);

locale_t __newlocale(int mask, const char* name, locale_t base) {
    (void)mask;
    (void)base;
    if (name == NULL || (strcmp(name, "C") != 0 && strcmp(name, "POSIX") != 0 && name[0] != '\0')) {
        errno = ENOENT;
        return 0;
    }
    if (c_locale.ctype_b == NULL) {
        c_locale.ctype_b = *__ctype_b_loc();
        c_locale.ctype_tolower = *__ctype_tolower_loc();
        c_locale.ctype_toupper = *__ctype_toupper_loc();
    }
    return (locale_t)&c_locale;
}

locale_t __duplocale(locale_t loc) { return loc; }

void __freelocale(locale_t loc) { (void)loc; }

/* What GCC's crtbegin defines, which the musl build does not link: the
 * handle that registers static destructors with __cxa_atexit. */
void* __dso_handle = &__dso_handle;
