/*
 * A TCG plugin for user-mode qemu that counts the guest instructions a
 * program executes, for the instruction figures of an ARM build (valgrind
 * cannot run ARM code on an x86 host):
 *
 *   qemu-aarch64 -plugin ./qemu_insn_count.so,outfile=FILE PROGRAM ...
 *
 * At exit FILE gets "totals: N", the line callgrind writes, so that
 * callgrind.sh reads both the same way. Each translated block adds its
 * instruction count to one counter when it runs (an inline add, no call).
 * The file is opened at exit, not at start: the program may close every
 * descriptor it did not open itself. A program that drops its privileges
 * needs a FILE that everyone may write (callgrind.sh creates it so). Only
 * the process that was started writes it: a forked child carries a copy of
 * the counter but is not the program being measured.
 *
 * Built natively as a shared object; qemu-user exports the plugin API, so
 * the few entry points used are declared here and resolved at load time.
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
typedef struct {
    const char *target_name;
    struct {
        int min;
        int cur;
    } version;
    _Bool system_emulation;
} qemu_info_t;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id,
                                           void (*cb)(qemu_plugin_id_t, struct qemu_plugin_tb *));
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb *tb, enum qemu_plugin_op op,
                                              void *ptr, uint64_t imm);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, void (*cb)(qemu_plugin_id_t, void *),
                                    void *userdata);

/* The interface version this plugin was written against (qemu 7.2). */
__attribute__((visibility("default"))) int qemu_plugin_version = 1;

static uint64_t executed;
static const char *out_path;
static pid_t started;

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    (void)id;
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &executed,
                                             qemu_plugin_tb_n_insns(tb));
}

static void write_total(qemu_plugin_id_t id, void *userdata)
{
    char line[64];
    int fd, n;

    (void)id;
    (void)userdata;
    if (getpid() != started)
        return;
    fd = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        perror(out_path);
        return;
    }
    n = snprintf(line, sizeof line, "totals: %llu\n", (unsigned long long)executed);
    if (write(fd, line, (size_t)n) != n)
        perror("qemu_insn_count: write");
    close(fd);
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info,
                                                               int argc, char **argv)
{
    int i;

    if (info->system_emulation) {
        fprintf(stderr, "qemu_insn_count: for user-mode qemu only\n");
        return -1;
    }
    for (i = 0; i < argc; i++)
        if (strncmp(argv[i], "outfile=", 8) == 0)
            out_path = argv[i] + 8;
    if (out_path == NULL) {
        fprintf(stderr, "qemu_insn_count: needs outfile=FILE\n");
        return -1;
    }
    started = getpid();
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, write_total, NULL);
    return 0;
}
