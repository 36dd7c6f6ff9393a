/*
 * Control codes of the one ioctl command (KS_ set, KG_ get).
 *
 * The common codes lie in 10..221; everything else, and every encoded
 * family code, goes to the board family's ioctl handler.
 */
#ifndef KIV_IOCTL_CODES_H
#define KIV_IOCTL_CODES_H

enum kiv_control_code {
    /* Debug levels and per-level debug masks */
    KS_DEBUG = 10,
    KG_DEBUG = 11,
    KS_DEBUG_MASK = 25,
    KG_DEBUG_MASK = 26,

    /* Trace ring, time stamps and the time reference */
    KG_TRACEBUF = 48,
    KG_REFTIME = 91,
    KS_REFTMSTAMP = 104,
    KS_TIMETYPE = 111,
    KS_REG_TRACE = 179,
    KS_TIMESTAMP_LEVEL = 180,
    KG_TRACEBUF_SIZE = 202,
    KS_TRACEBUF_SIZE = 203,
    KG_TRACE_ENTRIES = 204,
    KG_TRACE_RANGE = 205,
    KS_CLEAR_TRACEBUF = 206,

    /* Logging aids and allocation bookkeeping */
    KS_DUMP_SGLIST = 108,
    KS_DUMP_CACHE = 174,
    KG_KERNEL_ALLOC = 175,
    KG_NOMEM = 176,

    /* Version strings and what the board is */
    KG_DEVID = 33,
    KG_PADDR = 74,
    KG_DRIVER_TYPE = 120,
    KS_DRIVER_TYPE = 121,
    KG_VERSION = 142,
    KG_BUILDID = 143,
    KG_MEMSIZE = 146,
    KG_DMA_INFO = 172,
    KG_MEM2SIZE = 208,
    KG_MAXCHAN = 221,

    /* PCI configuration space */
    KG_CONFIG_COPY = 63,
    KG_CONFIG = 64,
    KS_CONFIG = 65,

    /* Timeout and overflow counters */
    KG_TIMEOUTS = 47,
    KG_OVERFLOW = 60,
    KS_RESETCOUNT = 79,
    KS_INCTIMEOUT = 220,

    /* Register access under the board's register mutex */
    KS_INTFC = 12,
    KG_INTFC = 13,
    KS_REG = 14,
    KG_REG = 15,
    KS_REG_OR = 93,
    KS_REG_AND = 94,
    KS_IND_2_REG = 212,
    KG_IND_2_REG = 213,

    /* Register access without the mutex, and the settings that steer it */
    KG_LONG = 67,
    KS_LONG = 68,
    KS_WRITE_PIO = 115,
    KS_DIRECTION = 147,
    KS_TEST_LOCK_ON = 167,
    KS_REG_BIT_CLEARSET = 181,
    KS_REG_BIT_SETCLEAR = 182,
    KS_REG_READBACK = 183,
    KS_IND_REG_BASE = 195,
    KG_IND_REG_BASE = 196,
    KS_INTERRUPT_MASK = 210,
    KG_INTERRUPT_MASK = 211,

    /* Ring size, buffer table and driver buffer mode */
    KS_NUMBUFS = 37,
    KS_MAX_BUFFERS = 113,
    KG_MAX_BUFFERS = 114,
    KS_DRV_BUFFER = 122,
    KS_DRV_BUFFER_LEAD = 157,
    KG_NUMBUFS = 186,

    /* Buffer mapping and release */
    KS_BUF = 38,
    KS_FREEBUF = 41,
    KS_SETBUF = 45,
    KS_CLEAR_DMAID = 156,
    KS_BUF_MMAP = 169,

    /* Per-buffer reports */
    KG_BUFDONE = 36,
    KG_TMSTAMP = 87,
    KG_TODO = 109,
    KG_LINES_XFERRED = 154,
    KG_XFERSIZE = 216,

    /* Scatter-gather lists and line merging */
    KG_SGTODO = 69,
    KG_SGLIST = 70,
    KS_SGLIST = 71,
    KG_SGINFO = 72,
    KS_MERGEPARMS = 150,
    KS_SGLIST_PHYS = 177,

    /* Running the ring: start, wait, stop, resume, byte counts */
    KS_STARTBUF = 39,
    KS_WAITBUF = 40,
    KS_STOPBUF = 42,
    KG_BYTECOUNT = 44,
    KS_WAITN = 76,
    KG_BUFBYTECOUNT = 102,
    KS_RESUME = 110,

    /* Read and write timeouts, timeout handling and the outcome of DMA waits */
    KS_RTIMEOUT = 34,
    KS_WTIMEOUT = 35,
    KS_ABORT_DELAY = 46,
    KG_RTIMEOUT = 55,
    KG_WTIMEOUT = 56,
    KG_TIMECOUNT = 73,
    KS_TIMEOUT_ACTION = 88,
    KG_TIMEOUT_GOODBITS = 89,
    KS_DOTIMEOUT = 103,
    KS_ABORTDMA_ONINTR = 151,
    KS_USER_DMA_WAKEUP = 159,
    KG_USER_DMA_WAKEUP = 160,
    KG_WAIT_STATUS = 161,
    KS_WAIT_STATUS = 162,
    KS_TIMEOUT_OK = 163,
    KG_TIMEOUT_OK = 164,
    KS_IGNORE_SIGNALS = 178,

    /* Register writes at the start and end of DMA */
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
    KS_CLR_EVENT = 81,
    KS_ADD_EVENT_FUNC = 82,
    KS_DEL_EVENT_FUNC = 83,
    KS_WAIT_EVENT_ONCE = 84,
    KS_WAIT_EVENT = 85,
    KS_RESET_EVENT_COUNTER = 107,

    /* Camera serial link */
    KS_SERIAL = 29,
    KG_SERIAL = 30,
    KS_READ_SERIAL_FIFO = 51,
    KG_READ_SERIAL_FIFO = 52,
    KS_SERIALWAIT = 58,
    KS_RESETSERIAL = 80,
    KS_BAUDBITS = 90,
    KG_TAV_CHAN = 130,
    KS_WAITCHAR = 144,
    KG_SERIAL_WRITE_AVAIL = 158,

    /* Camera settings: continuous acquisition, data path, frame-valid done */
    KS_FYNCONT = 105,
    KS_FYNDPATH = 106,
    KS_FVAL_DONE = 152,
    KG_FVAL_DONE = 153,
    KG_FVAL_LOW = 168,

    /* Configuration PROM and the FPGA configuration register */
    KS_FLASH = 16,
    KG_FLASH = 17,
    KS_PROG = 19,
    KG_PROG = 20,
    KS_XILINX_READBACK = 21,
    KG_XILINX_READBACK = 22,
    KS_PROG_XILINX = 116,

    /* Configuration-file loads into the main and mezzanine FPGAs */
    KS_PROGRAM_FLASH = 197,
    KS_PROGRAM_MEZZANINE = 198,

    /* Stored configuration-file paths, mezzanine descriptor and settings block */
    KS_DEPENDENT = 31,
    KG_DEPENDENT = 32,
    KS_BITPATH = 140,
    KG_BITPATH = 141,
    KS_MEZZ_BITPATH = 170,
    KG_MEZZ_BITPATH = 171,
    KS_MEZZ_ID = 184,
    KG_MEZZ_ID = 185,

    /* Accepted and ignored: the caller's scalar is echoed */
    KS_EODMA_SIG = 57,
    KS_ABORT_BP = 99,
    KS_DMASYNC_FORDEV = 100,
    KS_DMASYNC_FORCPU = 101,
    KS_EVENT_HNDL = 112,
    KS_MAPMEM = 117,
    KS_PROCESS_ISR = 155,
    KS_USER_FUNCTION = 173,

    /* Named codes that the common dispatcher does not handle: they go to the
     * board family, which implements none of them */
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
