/*
 * Control codes of the one ioctl command (KS_ set, KG_ get).
 *
 * The common codes lie in 10..221; everything else, and every encoded
 * family code, goes to the board family's ioctl handler.
 *
 * Answers. The ioctl call answers 0 or a negative errno (through the C
 * library: -1 with errno set to its positive value). A scalar answer goes
 * back in the first outSize bytes (1, 2 or 4) of outBuffer, or of
 * inBuffer when inSize is 0 (answered in place); bytesReturned counts the
 * bytes that came back and is 0 after an error. Codes whose line says no
 * more than what they do answer 0. The errors, wherever they appear:
 *
 *   -22 EINVAL  a command word other than KIV_IOCTL_CMD/KIV_IOCTL_CMD32,
 *               inSize or outSize over KIV_IOCTL_MAX_BYTES, a board without
 *               family (not driven), an argument out of range (buffer
 *               number, event id, count), or, for the codes marked
 *               "owner", a caller that is not the channel's DMA owner:
 *               another process has mapped a buffer of the channel or
 *               runs a transfer on it, and keeps the channel until it
 *               clears it (KS_CLEAR_DMAID) or closes it.
 *   -16 EBUSY   the ring's buffers are held by another call on the
 *               channel (a read() or write(), a clear, a KS_FREEBUF) or
 *               the engine may still hold a buffer (read(), write()); it
 *               ends by itself: try again. KS_NUMBUFS and the mapping
 *               codes answer -22 in the same case. KS_PROGRAM_FLASH
 *               answers -16 while any channel of the board may hold a
 *               buffer.
 *   -4  EINTR   a signal ended a sleep (the DMA wait unless
 *               KS_IGNORE_SIGNALS, an event wait, the wait for the board's
 *               register lock or the event registration), or what the
 *               caller slept on changed under it: the channel was cleared
 *               or its ring set afresh, so the transfer it waited for is
 *               gone. Nothing the sleep was for happened.
 *   -14 EFAULT  an address the caller gave is not its memory: the request
 *               record, inBuffer or outBuffer, or an address inside an
 *               argument (a buffer, list, file, trace range or mezzanine
 *               descriptor). A failed copy of the answer back gives -14
 *               after the code took effect.
 *   -12 ENOMEM  memory could not be had (a large request's staging, a
 *               buffer's pages or list, a buffer table).
 *   -110 ETIMEDOUT  read() and write() only: the channel's time-out
 *               (KS_RTIMEOUT, KS_WTIMEOUT) ran out before the buffer
 *               completed; the transfer is aborted. KS_WAITBUF answers 0
 *               for a time-out and KG_WAIT_STATUS tells.
 *   -104 ECONNRESET  read(), write() and KS_WAITBUF when the abort on
 *               interrupt (KS_ABORTDMA_ONINTR) ended the wait.
 *
 * A code without a line of its own in the common table goes to the board
 * family: fyn and ruk answer a code they do not know with 1 (a positive
 * answer, nothing returned), zent and brel with 0 and the caller's scalar
 * echoed.
 *
 * read() and write() move one buffer through buffer 0 of the channel's ring
 * and answer the byte count (rounded down for read(), up for write(), to
 * whole 32-bit words on boards that move words; 0 moves nothing), or:
 * -22 not driven, not the owner, or a count no buffer can have; -16 a ring
 * of the channel runs or its buffers are held; -4 a signal, the channel
 * cleared or set afresh, or KS_USER_DMA_WAKEUP woke it before the data
 * came; -110 the time-out; -104 the abort on interrupt; -14 the caller's
 * memory; -12 no memory. On a brel board (id 0) the two channels share one
 * transfer count: a read() or write() while the other channel holds it
 * waits, interruptibly and within its own time-out, until the board is
 * free, then runs and answers as on any board.
 */
#ifndef KIV_IOCTL_CODES_H
#define KIV_IOCTL_CODES_H

enum kiv_control_code {
    /* Debug levels and per-level debug masks */
    KS_DEBUG = 10, /* low 16 bits the debug level, high 16 the trace level */
    KG_DEBUG = 11, /* the debug level */
    KS_DEBUG_MASK = 25,
    KG_DEBUG_MASK = 26,

    /* Trace ring, time stamps and the time reference */
    KG_TRACEBUF = 48, /* the trace ring; bytesReturned its length */
    KG_REFTIME = 91, /* kiv_buf.value: seconds, then nanoseconds (32 bits each) */
    KS_REFTMSTAMP = 104,
    KS_TIMETYPE = 111,
    KS_REG_TRACE = 179,
    KS_TIMESTAMP_LEVEL = 180,
    KG_TRACEBUF_SIZE = 202,
    KS_TRACEBUF_SIZE = 203, /* a size that cannot be had keeps the old ring; 0 */
    KG_TRACE_ENTRIES = 204,
    KG_TRACE_RANGE = 205, /* buf_args: size/4 words from word index to addr; 0 */
    KS_CLEAR_TRACEBUF = 206,

    /* Logging aids and allocation bookkeeping */
    KS_DUMP_SGLIST = 108, /* to the log */
    KS_DUMP_CACHE = 174, /* to the log */
    KG_KERNEL_ALLOC = 175, /* the OS layer's figure */
    KG_NOMEM = 176,

    /* Version strings and what the board is */
    KG_DEVID = 33,
    KG_PADDR = 74,
    KG_DRIVER_TYPE = 120,
    KS_DRIVER_TYPE = 121,
    KG_VERSION = 142, /* a string; bytesReturned its length */
    KG_BUILDID = 143, /* a string; bytesReturned its length */
    KG_MEMSIZE = 146,
    KG_DMA_INFO = 172, /* kiv_dma_info; the lock figures are counted by the OS layer */
    KG_MEM2SIZE = 208,
    KG_MAXCHAN = 221, /* the board's channel count as the call's answer (positive), not a scalar */

    /* PCI configuration space */
    KG_CONFIG_COPY = 63, /* kiv_buf: value bytes of the saved header from offset desc */
    KG_CONFIG = 64, /* kiv_buf: desc the offset; -22 past the space or not a multiple of 4 */
    KS_CONFIG = 65, /* kiv_buf: desc the offset; -22 past the space or not a multiple of 4 */

    /* Timeout and overflow counters */
    KG_TIMEOUTS = 47,
    KG_OVERFLOW = 60,
    KS_RESETCOUNT = 79,
    KS_INCTIMEOUT = 220,

    /* Register access under the board's register mutex: each waits while
     * another process holds the board's register lock (KS_TEST_LOCK_ON), -4
     * when a signal ends the wait. An access outside the windows is not
     * made. */
    KS_INTFC = 12,
    KG_INTFC = 13,
    KS_REG = 14,
    KG_REG = 15,
    KS_REG_OR = 93, /* kiv_buf.value: the value written */
    KS_REG_AND = 94, /* kiv_buf.value: the value written */
    KS_IND_2_REG = 212, /* kiv_buf.flags carries the width in and out (0: the board tells) */
    KG_IND_2_REG = 213, /* kiv_buf.flags carries the width in and out (0: the board tells) */

    /* Register access without the mutex, and the settings that steer it */
    KG_LONG = 67,
    KS_LONG = 68,
    KS_WRITE_PIO = 115, /* kiv_sized_buffer: bytes, then words, cut to what was sent */
    KS_DIRECTION = 147,
    /* nonzero takes the board's register lock and keeps it across calls (waits; -4 on a
     * signal); 0 gives it back: -22 to a caller that does not hold it, -4 on a signal (the
     * lock stays) */
    KS_TEST_LOCK_ON = 167,
    KS_REG_BIT_CLEARSET = 181,
    KS_REG_BIT_SETCLEAR = 182,
    KS_REG_READBACK = 183,
    KS_IND_REG_BASE = 195, /* 0 restores the default */
    KG_IND_REG_BASE = 196,
    /* the board's interrupt mask; while a transfer of the board runs, the DMA enable (0x80) and
     * the bits a running transfer holds (a brel output's count) stay on */
    KS_INTERRUPT_MASK = 210,
    KG_INTERRUPT_MASK = 211,

    /* Ring size, buffer table and driver buffer mode */
    /* ring size; resets the counters. -22 above the table (KS_MAX_BUFFERS), while the engine
     * may hold a buffer or the ring is held */
    KS_NUMBUFS = 37,
    KS_MAX_BUFFERS = 113, /* owner. -22 over 0x7FFFFFFF or while the ring is in use; -12 */
    KG_MAX_BUFFERS = 114,
    /* answers the previous mode; 0xFFFFFFFF only asks. owner; -22 while the engine holds a
     * buffer */
    KS_DRV_BUFFER = 122,
    KS_DRV_BUFFER_LEAD = 157, /* 0xFFFFFFFF only asks */
    KG_NUMBUFS = 186,

    /* Buffer mapping and release */
    /* owner. buf_args: addr and size map, addr alone points the buffer at one bus
     * address, addr 0 cuts its transfer to size. -22 bad buffer number, size 0, too many
     * pages, or the engine still uses the buffer; -12, or the OS layer's -14 (memory not
     * the caller's) */
    KS_BUF = 38,
    /* owner; -22 bad buffer number. Stops the channel's transfer first and wakes its waiter;
     * the ring stays stopped until KS_RESUME or KS_STARTBUF (map the buffer again first if it
     * is still queued). Persistent driver buffers keep their pages: a ring run on them later
     * copies nothing to or from the memory the buffer was mapped over */
    KS_FREEBUF = 41,
    KS_SETBUF = 45, /* -22 while the engine may hold a buffer */
    /* owner. Ends the channel's transfer, releases every buffer; the channel has no owner
     * after */
    KS_CLEAR_DMAID = 156,
    KS_BUF_MMAP = 169, /* owner; as KS_BUF with addr and size */

    /* Per-buffer reports */
    KG_BUFDONE = 36, /* the count of completed buffers */
    KG_TMSTAMP = 87, /* done count, then the end time of the count's slot; nothing without a ring */
    KG_TODO = 109,
    KG_LINES_XFERRED = 154,
    KG_XFERSIZE = 216,

    /* Scatter-gather lists and line merging */
    KG_SGTODO = 69,
    KG_SGLIST = 70, /* buf_args: the list to addr; nothing returned without a list; -14 */
    KS_SGLIST = 71, /* owner; -22 bad buffer or the engine uses it, -12, -14 */
    KG_SGINFO = 72,
    KS_MERGEPARMS = 150,
    KS_SGLIST_PHYS = 177, /* owner; -22 bad buffer or the engine uses it, -12, -14 */

    /* Running the ring: start, wait, stop, resume, byte counts */
    /* queues n buffers past what is queued (past done after a time-out on an idle channel), 0 a
     * free run; after a stop it runs every queued buffer not done, the one the stop cut off
     * again from its start. -22 for n over 0x7FFFFFFF or an end behind done; -16 while the ring
     * is held (in copy mode also when its copy meets the hold). On brel, while the other channel holds the board's count: 0, and
     * the start runs once that channel goes idle; a free run holds it until stopped */
    KS_STARTBUF = 39,
    /* waits for buffer count n: 0 done, timed out or woken by KS_USER_DMA_WAKEUP
     * (KG_WAIT_STATUS 0, 1 or 2, 3); -4, -104; -14 copy mode's copy out */
    KS_WAITBUF = 40,
    /* nonzero: finish the loaded buffers, anyone. 0: abort, owner: the ring stays stopped
     * (no interrupt reloads it) until KS_RESUME, KS_STARTBUF, KS_SETBUF or KS_NUMBUFS; -22 for
     * another process, which still wakes the owner's ring waiters */
    KS_STOPBUF = 42,
    KG_BYTECOUNT = 44, /* bytes moved by the running transfer */
    KS_WAITN = 76, /* returns once no section of the board runs */
    KG_BUFBYTECOUNT = 102, /* byte count, then buffer */
    /* takes up a stopped ring: every queued buffer not done runs, the one the stop cut off
     * again from its start. -16 while the ring is held; on brel, while the other
     * channel holds the count: 0, it loads once that channel goes idle */
    KS_RESUME = 110,

    /* Read and write timeouts, timeout handling and the outcome of DMA waits */
    KS_RTIMEOUT = 34, /* ms; 0 or less waits without limit */
    KS_WTIMEOUT = 35, /* ms; 0 or less waits without limit */
    KS_ABORT_DELAY = 46, /* ms of the pause after an abort */
    KG_RTIMEOUT = 55,
    KG_WTIMEOUT = 56,
    KG_TIMECOUNT = 73,
    KS_TIMEOUT_ACTION = 88,
    KG_TIMEOUT_GOODBITS = 89,
    /* owner: runs the time-out handling: counts done the buffer the engine held (with nothing
     * queued, the count goes up by one all the same; a queued buffer never loaded, a free
     * run's too, is not counted) and stops the ring as KS_STOPBUF 0 does */
    KS_DOTIMEOUT = 103,
    KS_ABORTDMA_ONINTR = 151,
    /* nonzero wakes the DMA waiter: KS_WAITBUF answers 0, read() and write() -4 */
    KS_USER_DMA_WAKEUP = 159,
    KG_USER_DMA_WAKEUP = 160,
    KG_WAIT_STATUS = 161,
    KS_WAIT_STATUS = 162,
    KS_TIMEOUT_OK = 163, /* nonzero: a time-out only records KG_WAIT_STATUS 2 */
    KG_TIMEOUT_OK = 164,
    KS_IGNORE_SIGNALS = 178, /* nonzero: the DMA wait ignores signals */

    /* Register writes at the start and end of DMA; this group and the two
     * below store settings the engine reads at its next buffer */
    KS_STARTDMA = 49,
    KS_ENDDMA = 50,
    KS_STARTACT = 77,
    KS_ENDACT = 78,

    /* Read and write start/end register actions and their delays */
    KS_READ_START = 187,
    KS_READ_END = 188,
    KS_WRITE_START = 189,
    KS_WRITE_END = 190,
    KS_READ_START_DELAY = 191,
    KS_READ_END_DELAY = 192,
    KS_WRITE_START_DELAY = 193,
    KS_WRITE_END_DELAY = 194,

    /* DMA engine settings */
    KS_AUTODIR = 61,
    KS_FIRSTFLUSH = 62,
    KS_BURST_EN = 96,
    KG_BURST_EN = 97,
    KG_FIRSTFLUSH = 98,
    KS_CUSTOMER = 124,
    KS_SOLARIS_DMA_MODE = 126,
    KS_PDMA_MODE = 145,
    KS_MULTI_DONE = 165,
    KG_MULTI_DONE = 166,
    KS_SYNC_INTERVAL = 200,
    KG_SYNC_INTERVAL = 201,
    KS_DMA_MODE = 214,
    KG_DMA_MODE = 215,

    /* Board events: registration, waits, counters and signal inputs */
    KS_EVENT_SIG = 59,
    KS_CLR_EVENT = 81, /* the family's answer; -22 without family */
    /* -22 id over 19 or no family; -4 a signal while waiting to register; else the family's
     * answer */
    KS_ADD_EVENT_FUNC = 82,
    KS_DEL_EVENT_FUNC = 83, /* ends the id's waits; -22 id over 19 or no family; -4 */
    KS_WAIT_EVENT_ONCE = 84, /* 0 raised or unregistered; -22 id over 19; -4 */
    KS_WAIT_EVENT = 85, /* 0 raised or unregistered; -22 id over 19; -4 */
    KS_RESET_EVENT_COUNTER = 107, /* -22 id over 19 */

    /* Camera serial link; these and the camera settings answer 0 on boards
     * of the other families too, where they do nothing */
    KS_SERIAL = 29,
    KG_SERIAL = 30,
    KS_READ_SERIAL_FIFO = 51,
    KG_READ_SERIAL_FIFO = 52,
    KS_SERIALWAIT = 58, /* kiv_buf.value: the bytes held when the wait ended */
    KS_RESETSERIAL = 80,
    KS_BAUDBITS = 90,
    KG_TAV_CHAN = 130,
    KS_WAITCHAR = 144,
    KG_SERIAL_WRITE_AVAIL = 158,

    /* Camera settings: continuous acquisition, data path, frame-valid done */
    KS_FYNCONT = 105, /* owner */
    KS_FYNDPATH = 106,
    KS_FVAL_DONE = 152,
    KG_FVAL_DONE = 153, /* answers with outSize 1 only */
    KG_FVAL_LOW = 168,

    /* Configuration PROM and the FPGA configuration register */
    KS_FLASH = 16, /* one PROM location */
    KG_FLASH = 17,
    KS_PROG = 19, /* writes the FPGA configuration register */
    KG_PROG = 20,
    KS_XILINX_READBACK = 21,
    KG_XILINX_READBACK = 22,
    KS_PROG_XILINX = 116, /* clocks configuration bytes; -16 while any channel of the board may
                           * hold a buffer */

    /* Configuration-file loads into the main and mezzanine FPGAs */
    /* buf_args.index: 0 loaded, 1 failed, 12 no work buffer. -16 while any channel of the
     * board may hold a buffer */
    KS_PROGRAM_FLASH = 197,
    KS_PROGRAM_MEZZANINE = 198, /* buf_args.index: 0 loaded, 1 failed, 12 no work buffer */

    /* Stored configuration-file paths, mezzanine descriptor and settings block */
    KS_DEPENDENT = 31,
    KG_DEPENDENT = 32,
    KS_BITPATH = 140,
    KG_BITPATH = 141,
    KS_MEZZ_BITPATH = 170,
    KG_MEZZ_BITPATH = 171,
    KS_MEZZ_ID = 184, /* kiv_buf.value: the descriptor's address; -14 */
    KG_MEZZ_ID = 185, /* kiv_buf.value: the descriptor's address; -14 */

    /* Accepted and ignored: the caller's scalar is echoed */
    KS_EODMA_SIG = 57,
    KS_ABORT_BP = 99,
    KS_DMASYNC_FORDEV = 100,
    KS_DMASYNC_FORCPU = 101,
    KS_EVENT_HNDL = 112,
    KS_MAPMEM = 117,
    KS_PROCESS_ISR = 155,
    KS_USER_FUNCTION = 173, /* answers nothing back */

    /* Named codes that the common dispatcher does not handle: they go to the
     * board family, which implements none of them (fyn and ruk answer 1,
     * zent and brel 0 with the scalar echoed) */
    P_REGTEST = 66,
    KS_SYNC = 75,
    KS_CLEAR_WAIT_EVENT = 86,
    KS_REFTIME = 92,
    KG_GOODBITS = 95,
    KS_ABORTINTR = 123,
    KS_UMEM_LOCK = 127,
    KG_UMEM_LOCK = 128,
    KS_TAV_CHAN = 129
};

/*
 * zent family codes: command word, user registers, status, scatter-gather
 * count, timeouts (10 ms units) and DMA read/write commands.
 * A plain number that is also a common code never leaves the dispatcher,
 * so the family sees that code only in its encoded form.
 * Each answers 0, its value in the scalar.
 */
enum kiv_zent_code {
    /* plain numbers */
    KG_ZENT_COMMAND = 201,
    KS_ZENT_COMMAND = 202,
    KG_ZENT_REG_C6 = 203,
    KS_ZENT_REG_C6 = 204,
    KG_ZENT_REG_CA = 205,
    KS_ZENT_REG_CA = 206,
    KG_ZENT_STATUS = 207,
    KS_ZENT_NOP = 212,
    KS_ZENT_FUNCTION = 214,
    KS_ZENT_FUNCTION_2 = 216,
    KS_ZENT_SG_CNT = 218,
    KG_ZENT_SG_CNT = 219,
    KS_ZENT_WTIMEOUT = 220,
    KS_ZENT_RTIMEOUT = 221,
    KS_ZENT_READ_CMD = 222,
    KS_ZENT_WRITE_CMD = 223,
    KG_ZENT_READ_CMD = 224,
    KG_ZENT_WRITE_CMD = 225,

    /* encoded: direction << 24 | value bytes << 10 | number */
    KG_ZENT_COMMAND_ENC = 0x010008C9,
    KS_ZENT_COMMAND_ENC = 0x020008CA,
    KG_ZENT_REG_C6_ENC = 0x010008CB,
    KS_ZENT_REG_C6_ENC = 0x020008CC,
    KG_ZENT_REG_CA_ENC = 0x010008CD,
    KS_ZENT_REG_CA_ENC = 0x020008CE,
    KG_ZENT_STATUS_ENC = 0x010008CF,
    KS_ZENT_NOP_ENC = 0x020008D4,
    KS_ZENT_FUNCTION_ENC = 0x020008D6,
    KS_ZENT_FUNCTION_2_ENC = 0x020008D8,
    KS_ZENT_SG_CNT_ENC = 0x020010DA,
    KG_ZENT_SG_CNT_ENC = 0x010010DB,
    KS_ZENT_WTIMEOUT_ENC = 0x020008DC,
    KS_ZENT_RTIMEOUT_ENC = 0x020008DD,
    KS_ZENT_READ_CMD_ENC = 0x020008DE,
    KS_ZENT_WRITE_CMD_ENC = 0x020008DF,
    KG_ZENT_READ_CMD_ENC = 0x010008E0,
    KG_ZENT_WRITE_CMD_ENC = 0x010008E1
};

/*
 * brel family codes: command word, user registers and their option fields,
 * attention, status, transfer and scatter-gather counts, timeouts
 * (10 ms units) and DMA read/write commands.
 * A plain number that is also a common code never leaves the dispatcher,
 * so the family sees that code only in its encoded form.
 * Each answers 0, its value in the scalar.
 */
enum kiv_brel_code {
    /* plain numbers */
    KG_BREL_REG_CA = 201,
    KG_BREL_STATUS_4 = 202,
    KG_BREL_C6_5 = 203,
    KG_BREL_C6_3 = 204,
    KG_BREL_STATUS_8 = 205,
    KS_BREL_ATTN = 206,
    KS_BREL_ATTN_2 = 207,
    KS_BREL_COMMAND = 208,
    KG_BREL_COMMAND = 209,
    KS_BREL_REG_C6 = 210,
    KG_BREL_REG_C6 = 211,
    KS_BREL_REG_CA = 212,
    KS_BREL_FUNCTION = 213,
    KS_BREL_C6_5 = 214,
    KS_BREL_C6_3 = 215,
    KS_BREL_READ_CMD = 216,
    KS_BREL_WRITE_CMD = 217,
    KG_BREL_STATUS = 218,
    KG_BREL_READ_CMD = 219,
    KG_BREL_WRITE_CMD = 220,
    KG_BREL_XFER_COUNT = 221,
    KS_BREL_WTIMEOUT = 222,
    KS_BREL_RTIMEOUT = 223,
    KS_BREL_SG_CNT = 224,
    KG_BREL_SG_CNT = 225,

    /* encoded: direction << 24 | value bytes << 10 | number */
    KG_BREL_REG_CA_ENC = 0x010008C9,
    KG_BREL_STATUS_4_ENC = 0x010008CA,
    KG_BREL_C6_5_ENC = 0x010008CB,
    KG_BREL_C6_3_ENC = 0x010008CC,
    KG_BREL_STATUS_8_ENC = 0x010008CD,
    KS_BREL_ATTN_ENC = 0x020008CE,
    KS_BREL_ATTN_2_ENC = 0x020008CF,
    KS_BREL_COMMAND_ENC = 0x020008D0,
    KG_BREL_COMMAND_ENC = 0x010008D1,
    KS_BREL_REG_C6_ENC = 0x020008D2,
    KG_BREL_REG_C6_ENC = 0x010008D3,
    KS_BREL_REG_CA_ENC = 0x020008D4,
    KS_BREL_FUNCTION_ENC = 0x020008D5,
    KS_BREL_C6_5_ENC = 0x020008D6,
    KS_BREL_C6_3_ENC = 0x020008D7,
    KS_BREL_READ_CMD_ENC = 0x020008D8,
    KS_BREL_WRITE_CMD_ENC = 0x020008D9,
    KG_BREL_STATUS_ENC = 0x010008DA,
    KG_BREL_READ_CMD_ENC = 0x010008DB,
    KG_BREL_WRITE_CMD_ENC = 0x010008DC,
    KG_BREL_XFER_COUNT_ENC = 0x010010DD,
    KS_BREL_WTIMEOUT_ENC = 0x020008DE,
    KS_BREL_RTIMEOUT_ENC = 0x020008DF,
    KS_BREL_SG_CNT_ENC = 0x020010E0,
    KG_BREL_SG_CNT_ENC = 0x010010E1
};

#endif /* KIV_IOCTL_CODES_H */
