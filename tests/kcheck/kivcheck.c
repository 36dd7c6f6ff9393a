/*
 * The kernel check's user program: drives every /dev/kivN channel of the
 * check module through open, ioctl, read, write, mmap and close, from
 * several processes with several threads each, and checks the answers a
 * memory board gives (register windows of zeroed memory, an interrupt line
 * that never has a cause of its own). Buffers are real memory, but no
 * transfer ever completes: every one ends by its short time-out, a signal,
 * or another thread's stop, clear or close. A time-out must answer a
 * negative value (ETIMEDOUT): a positive one would read as bytes moved.
 * Every buffer handed to the driver lies in pages of its own with known
 * bytes in front of and behind it, which nothing may touch.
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
#include <sched.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libkiv.h"

#define MAX_MINORS 256
#define WINDOW_BYTES 65536u
/* milliseconds: every transfer waits this long for a completion that
 * never comes, so it bounds the run's time */
#define TIMEOUT_VALUE 15u
#define XFER_BYTES 5000u /* from an odd address: two pages of the caller's */
#define XFER_SKEW 100u
/* the errno of a transfer whose wait ran out of time: the layer answers
 * -ETIMEDOUT and a one-buffer transfer hands that on as it is */
#define TIMED_OUT ETIMEDOUT
/* wrong answers printed per process; the rest are only counted */
#define MAX_PRINTED 20

#if defined(__LP64__)
#define BITS "64"
#else
#define BITS "32"
#endif

static int minor_id[MAX_MINORS];
static int minor_chan[MAX_MINORS];
static int nminors;
static int rounds = 20;

/* Buffer memory handed to the driver. A mapped buffer outlives the thread
 * that mapped it (in copy mode any thread's wait copies into it), so it is
 * the process's, for its whole life; what lands in it is never looked at.
 * Each thread has its own: the one-buffer transfer's and the ring's two,
 * each inside two pages of its own at an offset, so a copy that takes the
 * pages for ones that begin at the buffer's first byte lands in front of
 * it, in the guard bytes that fill the rest of the two pages. */
#define PAGE_BYTES 4096u
#define AREA_BYTES (2 * PAGE_BYTES)
#define MAX_SLOTS 65 /* the threads of a process and its signalled one */
enum { AREA_XFER, AREA_RING0, AREA_RING1, AREAS };
static const unsigned area_skew[AREAS] = { XFER_SKEW, XFER_SKEW, 1000u };
static const char *const area_name[AREAS] = { "the transfer buffer", "ring buffer 0",
					      "ring buffer 1" };
static char arena[MAX_SLOTS][AREAS][AREA_BYTES] __attribute__((aligned(4096)));
static __thread int slot;

static char *buffer_of(int area)
{
	return arena[slot][area] + area_skew[area];
}

struct tally {
	unsigned long ops;
	unsigned long errors;
	unsigned long xfers;	   /* reads and writes */
	unsigned long timed_out;   /* of them, ended by the time-out */
	unsigned long completed;   /* of them, answered with all their bytes */
	unsigned long interrupted; /* of them, ended by a signal, stop, clear or close */
	unsigned long rings;	   /* ring runs with a second thread waiting */
	unsigned long signals;	   /* sent to a thread in a transfer */
	unsigned long dma_pages;   /* driver buffer pages read through a map */
	unsigned long kept;	   /* rings over the caller's memory kept over a switch to copy mode */
	unsigned long guards;	   /* guard checks of a thread's buffers */
	unsigned long spoilt;	   /* of them, found bytes around a buffer changed */
	unsigned long counted;	   /* transfers answering a count short of their bytes */
};
static struct tally *shared; /* one per process, in shared memory */

static __thread struct tally *mine;
static pthread_mutex_t print_lock = PTHREAD_MUTEX_INITIALIZER;

static void fail(int minor, const char *fmt, ...)
{
	va_list ap;

	if (__atomic_add_fetch(&mine->errors, 1, __ATOMIC_RELAXED) > MAX_PRINTED)
		return;
	pthread_mutex_lock(&print_lock);
	if (minor >= 0)
		fprintf(stdout, "kivcheck" BITS ": FAIL /dev/kiv%d (id 0x%02x ch %d) pid %d: ", minor,
			minor_id[minor], minor_chan[minor], (int)getpid());
	else
		fprintf(stdout, "kivcheck" BITS ": FAIL pid %d: ", (int)getpid());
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

static void tally_up(unsigned long *c)
{
	__atomic_fetch_add(c, 1, __ATOMIC_RELAXED);
}

/* Never 0, the byte the buffers start with, and different at neighbouring
 * offsets, so bytes moved by a few places show too. */
static unsigned char guard_byte(unsigned i)
{
	return (unsigned char)(0x80u | ((i * 7u + 3u) & 0x7Fu));
}

static int in_buffer(int area, unsigned i)
{
	return i >= area_skew[area] && i < area_skew[area] + XFER_BYTES;
}

/* Before the thread of slot s hands any of its buffers to the driver. */
static void fill_guards(int s)
{
	int a;
	unsigned i;

	for (a = 0; a < AREAS; a++)
		for (i = 0; i < AREA_BYTES; i++)
			arena[s][a][i] = in_buffer(a, i) ? 0 : (char)guard_byte(i);
}

/* The bytes in front of and behind each of this thread's buffers, in the
 * buffer's pages, are as filled: no copy of the driver's went past a
 * buffer. A changed byte is reported once and filled again. */
static void check_guards(int m, const char *after)
{
	int a;

	tally_up(&mine->guards);
	for (a = 0; a < AREAS; a++) {
		unsigned char *p = (unsigned char *)arena[slot][a];
		unsigned i, n = 0, first = 0, got = 0;

		for (i = 0; i < AREA_BYTES; i++) {
			if (in_buffer(a, i) || p[i] == guard_byte(i))
				continue;
			if (n++ == 0) {
				first = i;
				got = p[i];
			}
			p[i] = guard_byte(i);
		}
		if (n > 0)
			tally_up(&mine->spoilt);
		if (n > 0)
			fail(m, "%u bytes of the caller's memory around %s changed after %s; the first, %u bytes %s it: 0x%02x, want 0x%02x",
			     n, area_name[a], after,
			     first < area_skew[a] ? area_skew[a] - first : first - area_skew[a] - XFER_BYTES + 1,
			     first < area_skew[a] ? "in front of" : "behind", got, guard_byte(first));
	}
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

static int open_channel(int m)
{
	char path[32];
	int fd;

	snprintf(path, sizeof path, "/dev/kiv%d", m);
	op();
	fd = open(path, O_RDWR);
	if (fd < 0)
		fail(m, "open failed, errno %d", errno);
	return fd;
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
	static const struct {
		uint32_t set, get;
		const char *name;
	} timeouts[] = {{KS_RTIMEOUT, KG_RTIMEOUT, "read"}, {KS_WTIMEOUT, KG_WTIMEOUT, "write"}};
	for (size_t t = 0; t < sizeof timeouts / sizeof timeouts[0]; t++) {
		rc = set32(fd, timeouts[t].set, TIMEOUT_VALUE);
		if (rc != 0)
			fail(m, "setting the %s time-out answered %d", timeouts[t].name, rc);
		rc = get32(fd, timeouts[t].get, &v);
		if (rc != 0 || v != TIMEOUT_VALUE)
			fail(m, "reading the %s time-out answered %d, 0x%x; want 0, 0x%x",
			     timeouts[t].name, rc, v, TIMEOUT_VALUE);
	}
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

/* One-buffer transfer into or out of the caller's pages (or, in the
 * driver-buffer modes, through driver pages). It ends by the time-out
 * (ETIMEDOUT, never a positive count), completes (all its bytes), or is
 * refused: another process owns the channel's DMA (EINVAL), another
 * thread's transfer or ring holds it (EBUSY), the ring was stopped, cleared
 * or closed under it, or a signal came (EINTR), or buffer 0 is still over
 * the caller's memory in a driver-buffer mode (EINVAL, EBUSY or EFAULT). */
static int transfer_answer_ok(ssize_t n, int e)
{
	/* the register windows of some families read as a finished engine */
	return n == XFER_BYTES ||
	       (n < 0 && (e == TIMED_OUT || e == EINVAL || e == EBUSY || e == EINTR || e == EFAULT));
}

static void check_transfer(int fd, int m, int writing)
{
	char *buf = buffer_of(AREA_XFER);
	ssize_t n;
	int e;

	op();
	errno = 0;
	n = writing ? write(fd, buf, XFER_BYTES) : read(fd, buf, XFER_BYTES);
	e = errno;
	tally_up(&mine->xfers);
	if (n < 0 && e == TIMED_OUT)
		tally_up(&mine->timed_out);
	else if (n == XFER_BYTES)
		tally_up(&mine->completed);
	else if (n < 0 && e == EINTR)
		tally_up(&mine->interrupted);
	else if (n >= 0)
		tally_up(&mine->counted);
	if (!transfer_answer_ok(n, e))
		fail(m, "%s answered %zd errno %d; want %u, or -1 with ETIMEDOUT (a time-out), EINVAL, EBUSY, EINTR or EFAULT",
		     writing ? "write" : "read", n, e, XFER_BYTES);
}

/* The buffer mode is the channel's: user pages (0), copy (1), mmap (2).
 * Leaving the driver-buffer modes releases the ring, which only the
 * channel's DMA owner (or anyone, with no owner) may do. */
static void check_mode(int fd, int m, uint32_t mode)
{
	uint32_t old = 0xDEADBEEFu, got = 0;
	int rc = control(fd, KS_DRV_BUFFER, &mode, 4, &old, 4, &got);

	if (!(rc == 0 && got == 4 && old < 8) && rc != -EINVAL)
		fail(m, "KS_DRV_BUFFER %u answered %d, %u bytes, old mode 0x%x; want 0 and a mode, or -EINVAL",
		     mode, rc, got, old);
}

/* The check module maps a channel's driver buffers from 1 GiB on. */
#define DMA_MAP_OFFSET 0x40000000L

/* The ring's driver pages, mapped and read by the kernel through a pipe:
 * a page the ring has reads, one it lacks (user-page mode, a mapping
 * refused or released meanwhile) faults, which the copy answers with
 * EFAULT. A writable map is refused. */
static void check_dma_map(int m)
{
	int fd = open_channel(m), p[2], i;
	char sink[64];
	char *map;

	if (fd < 0)
		return;
	op();
	map = mmap(NULL, 2 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, DMA_MAP_OFFSET);
	if (map != MAP_FAILED) {
		fail(m, "a writable map of driver buffers succeeded");
		munmap(map, 2 * 4096);
	} else if (errno != EINVAL) {
		fail(m, "a writable map of driver buffers: errno %d, want EINVAL", errno);
	}
	op();
	map = mmap(NULL, 2 * 4096, PROT_READ, MAP_SHARED, fd, DMA_MAP_OFFSET);
	if (map == MAP_FAILED) {
		fail(m, "map of driver buffers failed, errno %d", errno);
	} else if (pipe(p) != 0) {
		fail(m, "pipe failed, errno %d", errno);
		munmap(map, 2 * 4096);
	} else {
		for (i = 0; i < 2; i++) {
			ssize_t n;

			op();
			n = write(p[1], map + i * 4096, sizeof sink);
			if (n == (ssize_t)sizeof sink) {
				tally_up(&mine->dma_pages);
				if (read(p[0], sink, sizeof sink) != (ssize_t)sizeof sink)
					fail(m, "pipe read failed");
			} else if (n != -1 || errno != EFAULT) {
				fail(m, "a read of driver buffer page %d answered %zd errno %d; want %zu or EFAULT",
				     i, n, errno, sizeof sink);
			}
		}
		close(p[0]);
		close(p[1]);
		munmap(map, 2 * 4096);
	}
	close(fd);
}

struct waiter {
	struct tally *t;
	int fd;
	int rc;
	uint32_t status;
	int status_rc;
};

static void *wait_main(void *arg)
{
	struct waiter *w = arg;
	uint32_t count = 1;

	mine = w->t;
	w->rc = control(w->fd, KS_WAITBUF, &count, 4, NULL, 0, NULL);
	w->status_rc = get32(w->fd, KG_WAIT_STATUS, &w->status);
	return NULL;
}

static void pause_ms(long ms)
{
	struct timespec ts = { 0, ms * 1000000L };

	nanosleep(&ts, NULL);
}

/* Who switches the channel to copy mode while a ring over the caller's
 * memory is mapped: nobody, the ring's own thread, or another process. */
enum { KEEP_NONE, KEEP_SELF, KEEP_OTHER };

static int set_mode(int fd, uint32_t mode)
{
	uint32_t old = 0, got = 0;

	return control(fd, KS_DRV_BUFFER, &mode, 4, &old, 4, &got);
}

/* Another process, for the driver: a task of its own thread group that
 * shares this one's memory and file table, so it copies no mapping and holds
 * no file of this process that could make a close of ours its own. This
 * thread is held until it has ended (CLONE_VFORK), so it may use this
 * thread's errno. */
struct switcher {
	char path[32];
	int rc;
};

static int switcher_main(void *arg)
{
	struct switcher *sw = arg;
	int cfd = open(sw->path, O_RDWR);

	if (cfd < 0) {
		sw->rc = -2000 - errno;
		return 0;
	}
	sw->rc = set_mode(cfd, 1);
	close(cfd);
	return 0;
}

/* The switch to copy mode: 0, or refused (-EINVAL, -EBUSY), as another
 * process's switch of a ring it does not own is. */
static int switch_to_copy(int fd, int m, int who)
{
	static char stacks[MAX_SLOTS][16384] __attribute__((aligned(16)));
	struct switcher sw;
	pid_t pid;
	int st = 0;

	if (who == KEEP_SELF)
		return set_mode(fd, 1);
	snprintf(sw.path, sizeof sw.path, "/dev/kiv%d", m);
	sw.rc = -3000;
	pid = clone(switcher_main, stacks[slot] + sizeof stacks[slot],
		    CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD, &sw);
	if (pid < 0)
		return -1000 - errno;
	while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
		;
	return sw.rc;
}

/* A ring of two buffers of the caller's (or driver pages, by the mode):
 * size, map, start, a wait that times out or is ended by a stop, a clear or
 * a close from this thread while a second thread waits, then free. Any step
 * after the mapping may find the ring another process's or cleared; the
 * answers for that are the refusals. In some runs the ring is mapped over
 * the caller's memory and the channel switched to copy mode under it, by
 * this thread or another process, before the start, the waits and a
 * one-buffer write: whatever the driver then does with those buffers
 * (transfers them as the caller's memory, or refuses), it copies nothing
 * over the memory around them. */
static void check_ring(int fd, int m, int how)
{
	struct waiter w = { mine, fd, 0, 0, 0 };
	uint32_t count = 2, zero = 0;
	const int keep = (how / 2) % 3;
	pthread_t tid;
	int rc, i, other, user_ring = 0;

	if (keep != KEEP_NONE) {
		rc = set_mode(fd, 0);
		if (rc != 0 && rc != -EINVAL)
			fail(m, "KS_DRV_BUFFER 0 answered %d; want 0 or -EINVAL", rc);
		user_ring = rc == 0;
	}
	rc = set32(fd, KS_NUMBUFS, 2);
	if (rc != 0 && rc != -EINVAL)
		fail(m, "KS_NUMBUFS 2 answered %d; want 0 or -EINVAL", rc);
	for (i = 0; i < 2; i++) {
		buf_args a;

		memset(&a, 0, sizeof a);
		a.index = (uint32_t)i;
		a.addr = (uintptr_t)buffer_of(AREA_RING0 + i);
		a.size = XFER_BYTES;
		a.writeflag = (uint32_t)(how & 1);
		rc = control(fd, KS_BUF, &a, sizeof a, NULL, 0, NULL);
		if (rc != 0 && rc != -EINVAL)
			fail(m, "KS_BUF %d answered %d; want 0 or -EINVAL", i, rc);
		user_ring = user_ring && rc == 0;
	}
	if (keep != KEEP_NONE) {
		rc = switch_to_copy(fd, m, keep);
		if (rc != 0 && rc != -EINVAL && rc != -EBUSY)
			fail(m, "KS_DRV_BUFFER 1 by %s over a ring of the caller's memory answered %d; want 0, -EINVAL or -EBUSY",
			     keep == KEEP_SELF ? "the ring's thread" : "another process", rc);
		if (rc == 0 && user_ring)
			tally_up(&mine->kept);
	}
	/* The map's file is closed by the ring's process, which ends the ring:
	 * a kept ring is left for the start, the waits and the write. */
	if (keep == KEEP_NONE)
		check_dma_map(m);
	/* a ring over the caller's memory in a driver-buffer mode may be refused */
	rc = set32(fd, KS_STARTBUF, count);
	if (rc != 0 && rc != -EINVAL && rc != -EBUSY && rc != -EFAULT)
		fail(m, "KS_STARTBUF 2 answered %d; want 0, -EINVAL, -EBUSY or -EFAULT", rc);
	/* the second thread waits on its own file, which this thread may close */
	other = open_channel(m);
	w.fd = other >= 0 ? other : fd;
	if (pthread_create(&tid, NULL, wait_main, &w) != 0) {
		fail(m, "pthread_create");
		if (other >= 0)
			close(other);
		return;
	}
	pause_ms(2);
	switch (how % 3) {
	case 0: /* the wait's own time-out */
		break;
	case 1:
		rc = control(fd, KS_STOPBUF, &zero, 4, NULL, 0, NULL);
		if (rc != 0 && rc != -EINVAL)
			fail(m, "KS_STOPBUF during a wait answered %d; want 0 or -EINVAL", rc);
		break;
	case 2:
		rc = control(fd, KS_CLEAR_DMAID, NULL, 0, NULL, 0, NULL);
		if (rc != 0 && rc != -EINVAL)
			fail(m, "KS_CLEAR_DMAID during a wait answered %d; want 0 or -EINVAL", rc);
		break;
	}
	pthread_join(tid, NULL);
	tally_up(&mine->rings);
	/* KS_WAITBUF answers 0 whatever ended the wait, -EINTR on a signal, or
	 * -EFAULT for a copy-out refused */
	if (w.rc != 0 && w.rc != -EINTR && w.rc != -EFAULT)
		fail(m, "KS_WAITBUF answered %d; want 0, -EINTR or -EFAULT", w.rc);
	if (w.status_rc != 0 || w.status > 3)
		fail(m, "KG_WAIT_STATUS answered %d, %u; want 0, 0 to 3", w.status_rc, w.status);
	/* buffer 0 still mapped (until a close of this process's files): a
	 * one-buffer write's copy-in meets it */
	if (keep != KEEP_NONE)
		check_transfer(fd, m, 1);
	if (other >= 0) {
		op();
		if (close(other) != 0)
			fail(m, "close of the waiter's file failed, errno %d", errno);
	}
	if (keep != KEEP_NONE)
		check_dma_map(m);
	for (i = 0; i < 2; i++) {
		rc = set32(fd, KS_FREEBUF, (uint32_t)i);
		if (rc != 0 && rc != -EINVAL)
			fail(m, "KS_FREEBUF %d answered %d; want 0 or -EINVAL", i, rc);
	}
	if (keep != KEEP_NONE) {
		rc = set_mode(fd, 0);
		if (rc != 0 && rc != -EINVAL)
			fail(m, "KS_DRV_BUFFER 0 after the ring answered %d; want 0 or -EINVAL", rc);
	}
	/* every few rounds the owner gives the channel up for another process */
	if (how % 2 == 0) {
		rc = control(fd, KS_CLEAR_DMAID, NULL, 0, NULL, 0, NULL);
		if (rc != 0 && rc != -EINVAL)
			fail(m, "KS_CLEAR_DMAID answered %d; want 0 or -EINVAL", rc);
	}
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

static void drive(int m, int how)
{
	static const uint32_t modes[3] = { 2, 0, 1 };
	int fd = open_channel(m);

	if (fd < 0)
		return;
	check_identity(fd, m);
	check_settings(fd, m);
	if (how % 4 == 0)
		check_mode(fd, m, modes[(how / 4) % 3]);
	check_transfer(fd, m, 0);
	check_transfer(fd, m, 1);
	check_ring(fd, m, how);
	check_stop(fd, m);
	check_mmap(fd, m);
	op();
	if (close(fd) != 0)
		fail(m, "close failed, errno %d", errno);
	check_guards(m, "transfers and a ring run");
}

struct worker {
	int index;
	int slot; /* its buffers */
	struct tally *t;
};

/* A thread that only reads and writes, and a sibling that keeps signalling
 * it: the signal ends a transfer's wait (EINTR) or finds the thread
 * elsewhere. Opens and closes may see the signal too. */
static volatile int victim_done;

static void on_signal(int sig)
{
	(void)sig;
}

static void *victim_main(void *arg)
{
	struct worker *w = arg;
	int r, k;

	mine = w->t;
	slot = w->slot;
	for (r = 0; r < rounds; r++) {
		for (k = 0; k < nminors; k++) {
			char path[32];
			int m = (k + w->index + r) % nminors, fd;

			snprintf(path, sizeof path, "/dev/kiv%d", m);
			do {
				op();
				fd = open(path, O_RDWR);
			} while (fd < 0 && errno == EINTR);
			if (fd < 0) {
				fail(m, "open failed, errno %d", errno);
				continue;
			}
			check_transfer(fd, m, 0);
			check_transfer(fd, m, 1);
			op();
			if (close(fd) != 0 && errno != EINTR)
				fail(m, "close failed, errno %d", errno);
			check_guards(m, "signalled transfers");
		}
	}
	__atomic_store_n(&victim_done, 1, __ATOMIC_RELEASE);
	return NULL;
}

static void *thread_main(void *arg)
{
	struct worker *w = arg;
	int r, k;

	mine = w->t;
	slot = w->slot;
	for (r = 0; r < rounds; r++)
		for (k = 0; k < nminors; k++)
			drive((k + w->index + r) % nminors, w->index + r);
	return NULL;
}

static int process_main(int pindex, int threads)
{
	pthread_t tid[64];
	struct worker w[64];
	int i;

	mine = &shared[pindex];
	for (i = 0; i <= threads; i++)
		fill_guards(i);
	for (i = 0; i < threads; i++) {
		w[i].index = pindex * threads + i;
		w[i].slot = i;
		w[i].t = &shared[pindex];
		if (pthread_create(&tid[i], NULL, thread_main, &w[i]) != 0) {
			fprintf(stdout, "kivcheck" BITS ": FAIL pthread_create\n");
			return 1;
		}
	}
	{
		struct sigaction sa;
		struct worker vw = { pindex * threads + threads, threads, &shared[pindex] };
		pthread_t victim;
		int n = 0;

		memset(&sa, 0, sizeof sa);
		sa.sa_handler = on_signal; /* no SA_RESTART: the wait ends */
		sigaction(SIGUSR1, &sa, NULL);
		if (pthread_create(&victim, NULL, victim_main, &vw) != 0) {
			fprintf(stdout, "kivcheck" BITS ": FAIL pthread_create\n");
			return 1;
		}
		while (!__atomic_load_n(&victim_done, __ATOMIC_ACQUIRE)) {
			pause_ms(3 + n % 7);
			pthread_kill(victim, SIGUSR1);
			n++;
		}
		pthread_join(victim, NULL);
		shared[pindex].signals += (unsigned long)n;
	}
	for (i = 0; i < threads; i++)
		pthread_join(tid[i], NULL);
	/* rings another thread or process kept after this process's checks */
	for (i = 0; i <= threads; i++) {
		slot = i;
		check_guards(-1, "the run");
	}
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
	unsigned long ops = 0, errors = 0, xfers = 0, timed_out = 0, completed = 0, interrupted = 0,
		      rings = 0, signals = 0, dma_pages = 0, kept = 0, guards = 0, spoilt = 0,
		      counted = 0;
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

		if (waitpid(pid[i], &st, 0) < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
			bad++;
			printf("kivcheck" BITS ": FAIL process %d ended with status 0x%x\n", i, st);
		}
	}
	for (i = 0; i < procs; i++) {
		ops += shared[i].ops;
		errors += shared[i].errors;
		xfers += shared[i].xfers;
		timed_out += shared[i].timed_out;
		completed += shared[i].completed;
		interrupted += shared[i].interrupted;
		rings += shared[i].rings;
		signals += shared[i].signals;
		dma_pages += shared[i].dma_pages;
		kept += shared[i].kept;
		guards += shared[i].guards;
		spoilt += shared[i].spoilt;
		counted += shared[i].counted;
	}
	errors += (unsigned long)bad;
	/* the time-out's answer was seen, not only allowed for */
	if (timed_out == 0) {
		printf("kivcheck" BITS ": FAIL no transfer answered a time-out (-1, ETIMEDOUT)\n");
		errors++;
	}
	printf("kivcheck" BITS ": %d channels, %d processes x %d threads x %d rounds: %lu transfers"
	       " (%lu timed out, %lu completed, %lu interrupted, %lu short counts), %lu ring runs,"
	       " %lu driver pages read through a map, %lu rings of the caller's memory kept over a"
	       " switch to copy mode, %lu guard checks (%lu found memory changed), %lu signals;"
	       " %lu operations, %lu errors\n",
	       nminors, procs, threads, rounds, xfers, timed_out, completed, interrupted, counted,
	       rings, dma_pages, kept, guards, spoilt, signals, ops, errors);
	return errors ? 1 : 0;
}
