/*
 * The kernel check's user program: drives every /dev/kivN channel of the
 * check module through open, ioctl, read, write, mmap and close, from
 * several processes with several threads each, and checks the answers a
 * memory board gives (register windows of zeroed memory, no buffer memory,
 * an interrupt line that never has a cause of its own).
 *
 *   kivcheck [-p procs] [-t threads] [-r rounds] ID:CHANNELS...
 *
 * The ID:CHANNELS list is the module's boards in order, so minor N's board
 * id is known. Built 64-bit, and 32-bit (-m32) to reach the compat path.
 * Prints one line: operations, errors; exits 1 on any wrong answer.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libkiv.h"

#define MAX_MINORS 256
#define WINDOW_BYTES 65536u
#define TIMEOUT_VALUE 0x1234u

#if defined(__LP64__)
#define BITS "64"
#else
#define BITS "32"
#endif

static int minor_id[MAX_MINORS];
static int minor_chan[MAX_MINORS];
static int nminors;
static int rounds = 20;

struct tally {
	unsigned long ops;
	unsigned long errors;
};
static struct tally *shared; /* one per process, in shared memory */

static __thread struct tally *mine;
static pthread_mutex_t print_lock = PTHREAD_MUTEX_INITIALIZER;

static void fail(int minor, const char *fmt, ...)
{
	va_list ap;

	__atomic_fetch_add(&mine->errors, 1, __ATOMIC_RELAXED);
	pthread_mutex_lock(&print_lock);
	fprintf(stdout, "kivcheck" BITS ": FAIL /dev/kiv%d (id 0x%02x ch %d) pid %d: ", minor,
		minor_id[minor], minor_chan[minor], (int)getpid());
	va_start(ap, fmt);
	vfprintf(stdout, fmt, ap);
	va_end(ap);
	fputc('\n', stdout);
	fflush(stdout);
	pthread_mutex_unlock(&print_lock);
}

static void op(void)
{
	__atomic_fetch_add(&mine->ops, 1, __ATOMIC_RELAXED);
}

/* One control code through the request record of this build's width: 0 or
 * -errno; *got gets bytesReturned where the record carries it back. */
static int control(int fd, uint32_t code, void *in, uint32_t in_size, void *out,
		   uint32_t out_size, uint32_t *got)
{
#if defined(__LP64__)
	kiv_ioctl_struct r;
	const unsigned long cmd = KIV_IOCTL_CMD;
#else
	kiv_ioctl_struct32 r; /* a 32-bit caller's record, through the compat path */
	const unsigned long cmd = KIV_IOCTL_CMD32;
#endif
	int rc;

	memset(&r, 0, sizeof r);
	r.controlCode = code;
	r.inSize = in_size;
	r.outSize = out_size;
	r.inBuffer = (uintptr_t)in;
	r.outBuffer = (uintptr_t)out;
	r.bytesReturned = 0xFFFFFFFFu;
	op();
	rc = ioctl(fd, cmd, &r);
	if (got)
		*got = r.bytesReturned;
	return rc < 0 ? -errno : rc;
}

static int get32(int fd, uint32_t code, uint32_t *value)
{
	uint32_t got = 0;
	int rc;

	*value = 0xDEADBEEFu;
	rc = control(fd, code, NULL, 0, value, 4, &got);
	if (rc == 0 && got != 4)
		return -1000 - (int)got;
	return rc;
}

static int set32(int fd, uint32_t code, uint32_t value)
{
	return control(fd, code, &value, 4, NULL, 0, NULL);
}

static void check_identity(int fd, int m)
{
	uint32_t v;
	int rc;

	rc = get32(fd, KG_DEVID, &v);
	if (rc != 0 || v != (uint32_t)minor_id[m])
		fail(m, "KG_DEVID answered %d, 0x%x; want 0, 0x%x", rc, v, minor_id[m]);
	rc = get32(fd, KG_MEMSIZE, &v);
	if (rc != 0 || v != WINDOW_BYTES)
		fail(m, "KG_MEMSIZE answered %d, %u; want 0, %u", rc, v, WINDOW_BYTES);
	rc = get32(fd, KG_MEM2SIZE, &v);
	if (rc != 0 || v != WINDOW_BYTES)
		fail(m, "KG_MEM2SIZE answered %d, %u; want 0, %u", rc, v, WINDOW_BYTES);
}

static void check_settings(int fd, int m)
{
	char version[128];
	uint32_t v, got = 0;
	int rc;

	/* every caller stores the same value, so any order reads it back */
	rc = set32(fd, KS_RTIMEOUT, TIMEOUT_VALUE);
	if (rc != 0)
		fail(m, "KS_RTIMEOUT answered %d", rc);
	rc = get32(fd, KG_RTIMEOUT, &v);
	if (rc != 0 || v != TIMEOUT_VALUE)
		fail(m, "KG_RTIMEOUT answered %d, 0x%x; want 0, 0x%x", rc, v, TIMEOUT_VALUE);
	memset(version, 0, sizeof version);
	rc = control(fd, KG_VERSION, NULL, 0, version, sizeof version, &got);
	if (rc != 0 || got == 0 || version[0] == 0)
		fail(m, "KG_VERSION answered %d, %u bytes", rc, got);
	/* malformed requests end at the transport: a command number past the
	 * driver's, and a record asking for more than the stage holds */
	op();
	rc = ioctl(fd, (KIV_IOCTL_CMD & ~0xFFu) | 0x05, &v);
	if (rc != -1 || errno != EINVAL)
		fail(m, "command number 5 answered %d errno %d; want EINVAL", rc, errno);
	rc = control(fd, KG_VERSION, NULL, 0, version, 2 * KIV_IOCTL_MAX_BYTES, NULL);
	if (rc != -EINVAL)
		fail(m, "an 8192-byte answer was asked for and answered %d; want -EINVAL", rc);
}

/* No buffer memory: a transfer ends at its mapping (ENOMEM), or is refused
 * because another process owns the channel's DMA (EINVAL) or a transfer of
 * another thread holds the ring (EBUSY). Never data, never a fault. */
static void check_transfer(int fd, int m, int writing)
{
	static __thread char buf[8192];
	ssize_t n;
	int e;

	op();
	n = writing ? write(fd, buf, 4096) : read(fd, buf, 4096);
	e = errno;
	if (n >= 0 || (e != ENOMEM && e != EINVAL && e != EBUSY))
		fail(m, "%s answered %zd errno %d; want ENOMEM, EINVAL or EBUSY",
		     writing ? "write" : "read", n, e);
}

/* The stop aborts the channel's engine inside the board critical section;
 * on channel 0 that nests the channel's abort lock in the section. */
static void check_stop(int fd, int m)
{
	int rc = set32(fd, KS_STOPBUF, 0);

	if (rc != 0 && rc != -EINVAL)
		fail(m, "KS_STOPBUF answered %d; want 0 or -EINVAL", rc);
}

/* The windows map at offset 0 and right after the first; past both the
 * map is refused. */
static void check_mmap(int fd, int m)
{
	void *p;

	op();
	p = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
	if (p == MAP_FAILED) {
		fail(m, "mmap of the first window page failed, errno %d", errno);
	} else {
		volatile uint32_t *w = p;
		(void)w[0];
		munmap(p, 4096);
	}
	op();
	p = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, WINDOW_BYTES);
	if (p == MAP_FAILED)
		fail(m, "mmap of the second window failed, errno %d", errno);
	else
		munmap(p, 4096);
	op();
	p = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 2 * WINDOW_BYTES);
	if (p != MAP_FAILED) {
		fail(m, "mmap past both windows succeeded");
		munmap(p, 4096);
	} else if (errno != EINVAL) {
		fail(m, "mmap past both windows: errno %d, want EINVAL", errno);
	}
}

static void drive(int m)
{
	char path[32];
	int fd;

	snprintf(path, sizeof path, "/dev/kiv%d", m);
	op();
	fd = open(path, O_RDWR);
	if (fd < 0) {
		fail(m, "open failed, errno %d", errno);
		return;
	}
	check_identity(fd, m);
	check_settings(fd, m);
	check_transfer(fd, m, 0);
	check_transfer(fd, m, 1);
	check_stop(fd, m);
	check_mmap(fd, m);
	op();
	if (close(fd) != 0)
		fail(m, "close failed, errno %d", errno);
}

struct worker {
	int index;
	struct tally *t;
};

static void *thread_main(void *arg)
{
	struct worker *w = arg;
	int r, k;

	mine = w->t;
	for (r = 0; r < rounds; r++)
		for (k = 0; k < nminors; k++)
			drive((k + w->index + r) % nminors);
	return NULL;
}

static int process_main(int pindex, int threads)
{
	pthread_t tid[64];
	struct worker w[64];
	int i;

	for (i = 0; i < threads; i++) {
		w[i].index = pindex * threads + i;
		w[i].t = &shared[pindex];
		if (pthread_create(&tid[i], NULL, thread_main, &w[i]) != 0) {
			fprintf(stdout, "kivcheck" BITS ": FAIL pthread_create\n");
			return 1;
		}
	}
	for (i = 0; i < threads; i++)
		pthread_join(tid[i], NULL);
	return 0;
}

static void usage(void)
{
	fprintf(stderr, "usage: kivcheck [-p procs] [-t threads] [-r rounds] ID:CHANNELS...\n");
	exit(2);
}

int main(int argc, char **argv)
{
	int procs = 4, threads = 4, c, i, bad = 0;
	unsigned long ops = 0, errors = 0;
	pid_t pid[64];

	while ((c = getopt(argc, argv, "p:t:r:")) != -1) {
		switch (c) {
		case 'p': procs = atoi(optarg); break;
		case 't': threads = atoi(optarg); break;
		case 'r': rounds = atoi(optarg); break;
		default: usage();
		}
	}
	if (procs < 1 || procs > 64 || threads < 1 || threads > 64 || rounds < 1 || optind >= argc)
		usage();
	for (i = optind; i < argc; i++) {
		unsigned id, ch, k;

		if (sscanf(argv[i], "%i:%u", (int *)&id, &ch) != 2 || ch == 0)
			usage();
		for (k = 0; k < ch && nminors < MAX_MINORS; k++, nminors++) {
			minor_id[nminors] = (int)id;
			minor_chan[nminors] = (int)k;
		}
	}
	shared = mmap(NULL, sizeof(struct tally) * 64, PROT_READ | PROT_WRITE,
		      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (shared == MAP_FAILED)
		return 1;
	memset(shared, 0, sizeof(struct tally) * 64);
	fflush(stdout);
	for (i = 0; i < procs; i++) {
		pid[i] = fork();
		if (pid[i] == 0)
			_exit(process_main(i, threads));
		if (pid[i] < 0) {
			fprintf(stdout, "kivcheck" BITS ": FAIL fork\n");
			return 1;
		}
	}
	for (i = 0; i < procs; i++) {
		int st = 0;

		if (waitpid(pid[i], &st, 0) < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
			bad++;
	}
	for (i = 0; i < procs; i++) {
		ops += shared[i].ops;
		errors += shared[i].errors;
	}
	errors += (unsigned long)bad;
	printf("kivcheck" BITS ": %d channels, %d processes x %d threads x %d rounds: %lu operations, %lu errors\n",
	       nminors, procs, threads, rounds, ops, errors);
	return errors ? 1 : 0;
}
