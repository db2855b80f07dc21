/*
 * The C interface of the NPU simulator (libnpu.so).
 *
 * A host creates a device with create_npu, loads programs with
 * npu_program_binary, fills device memory, sends task operands, waits for
 * commit records and interrupts, reads results back and finally calls
 * destroy_npu.
 *
 * Conventions shared by every function:
 * - Result codes. Every function returns an int32_t result code unless
 *   stated otherwise: 0 on success, else one fixed code per failure. The
 *   numbers are the contract; there are no symbolic names:
 *      0  success
 *      2  the PE id is 64 or more
 *      3  a DRAM address is not a multiple of size_dram_bulk
 *      4  an operand size is not a multiple of size_dram_bulk
 *      6  the task id names no task slot (255 at most, below num_tasks)
 *      7  the operand index names no operand slot
 *     10  an interrupt was received from the device
 *     12  receiving from the host channel failed
 *     13  nothing arrived before the time-out
 *     18  DRAM allocation failed
 *     19  host-buffer allocation failed
 *     23  the device was not created
 *     25  loading the program binary failed
 *     26  writing DRAM failed
 *     27  reading DRAM failed
 *     28  writing SRAM failed
 *     29  reading SRAM failed
 *     30  the interrupt request was refused
 *     31  delivering an operand failed
 *     35  allocating a profile queue failed
 *     36  releasing a profile queue failed
 *     37  no profile queue with that id exists (npu_profile_queue_pop)
 *     38  reading the profile queue failed
 *     42  no profile queue with that id exists (npu_get_profile_queue_base)
 *   Each function lists the codes it returns. Argument checks run in the
 *   order listed; a check listed before the device pointer runs even when
 *   the device pointer is NULL.
 * - Failures are logged (one error-level event of the diagnostic trace,
 *   which exists only when DUMP_SIM_TRACE is set); a successful call logs
 *   nothing at this layer.
 * - Out-parameters are written only on success, except where a function
 *   says otherwise.
 * - The caller keeps ownership of every buffer it passes in; the library
 *   copies what it needs before the call returns.
 * - A NULL device pointer, a NULL out-parameter, or a NULL data pointer
 *   with a size above 0, is refused: nothing is written, one error is
 *   logged and the function returns its failure code (destroy_npu and the
 *   fp32 functions, which have none, only log).
 * - A broken internal rule of the simulator is not turned into a result
 *   code: its message goes to stderr and the process aborts.
 * - A call that needs a PE whose queue of requests is full (a long task with
 *   many operands queued behind it) waits on the calling thread until the PE
 *   has room; it does not fail for that.
 * - Threads: calls on one device may come from several threads, except that
 *   destroy_npu must not overlap any other call on it and the profile-queue
 *   functions must not overlap one another. When the environment variable
 *   SINGLE_THREAD_EXECUTOR exists (any value) at the first such check of the
 *   process, the functions marked "single thread" abort with "libnpu APIs
 *   should be called by a single thread." when called from a thread other
 *   than the one that created the device.
 */
#ifndef NPU_NPU_H
#define NPU_NPU_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define NPU_API __attribute__((visibility("default")))
#else
#define NPU_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A device. Opaque: the host holds only the pointer that create_npu stored. */
typedef struct Npu Npu;

/*
 * The hardware configuration record, 216 bytes, alignment 8: a copy of the
 * process-wide configuration (npu_get_config). Every device of a process has
 * the same one.
 */
typedef struct Config {
  uint32_t num_pe;                               /* 0 */
  uint32_t num_registers;                        /* 4 */
  uint64_t size_dram;                            /* 8 */
  uint32_t size_dram_bulk;                       /* 16: every DRAM address and size is a multiple */
  uint32_t size_actual_sram_slice;               /* 20 */
  uint32_t size_sram_slice_address_space;        /* 24 */
  uint32_t size_instruction_memory;              /* 28 */
  uint32_t num_operands;                         /* 32 */
  uint32_t scalar_alignment;                     /* 36 */
  uint32_t io_alignment;                         /* 40 */
  uint32_t num_tasks;                            /* 44 */
  uint32_t operand_queue_depth;                  /* 48 */
  uint32_t hop_cycles;                           /* 52 */
  uint32_t ctrl_delay;                           /* 56 */
  uint32_t shift_register_width;                 /* 60 */
  uint32_t gat_data_width;                       /* 64 */
  uint32_t gat_hop_cycles;                       /* 68 */
  uint32_t num_slices;                           /* 72 */
  uint32_t mac_width;                            /* 76 */
  uint32_t mac_height;                           /* 80 */
  uint32_t num_table_ports;                      /* 84 */
  uint32_t sram_access_width;                    /* 88 */
  uint32_t register_file_size;                   /* 92 */
  uint32_t accumulator_size;                     /* 96 */
  uint32_t ve_register_file_size;                /* 100 */
  uint32_t ve_max_access_width;                  /* 104 */
  uint32_t warmup_base;                          /* 108 */
  uint32_t fetch_network_width;                  /* 112 */
  uint32_t sfr_io_width;                         /* 116 */
  uint32_t te_io_width;                          /* 120 */
  uint32_t completion_tag_width;                 /* 124 */
  uint32_t io_queue_depth;                       /* 128 */
  uint32_t profiling_frequency_in_mhz;           /* 132 */
  uint32_t num_control_networks;                 /* 136 */
  uint32_t num_data_memory_networks;             /* 140 */
  uint32_t tu_wait_completion_cycles;            /* 144 */
  uint32_t architecture_id;                      /* 148 */
  uint32_t dram_io_lsu_issue_cycles;             /* 152 */
  uint32_t dram_io_wait_state_transition_cycles; /* 156 */
  uint32_t max_dram_bandwidth_per_pe;            /* 160 */
  uint32_t version[3];                           /* 164: major, minor, patch */
  uint32_t valid_length;                         /* 176 */
  uint32_t int_acc_width;                        /* 180 */
  uint32_t fp_acc_width;                         /* 184 */
  uint32_t sub_fetch_network_width;              /* 188 */
  uint32_t ve_register_file_cache_size;          /* 192 */
  uint32_t physical_pages;                       /* 196 */
  uint32_t virtual_pages;                        /* 200 */
  uint32_t max_dram_access_width;                /* 204 */
  uint32_t num_slices_per_pe;                    /* 208 */
} Config;                                        /* 212..215: padding, copied as it is */

/* One commit of a task: `size` bytes at DRAM `address`. 16 bytes; the last 4 are never written. */
typedef struct CommitRecord {
  uint64_t address;
  uint32_t size;
} CommitRecord;

/* One host buffer of a vectored DRAM transfer. 16 bytes; the last 4 are never read. */
typedef struct HostBuffer {
  uint8_t* data; /* `size` readable bytes for a write, writable bytes for a read */
  uint32_t size;
} HostBuffer;

/* A device parameter: the library never reads or writes `id`. 8 bytes. */
typedef struct Param {
  uint32_t id;
  uint32_t value;
} Param;

/* ---- The library and the device's life ---- */

/* "sim". The four information strings are static and owned by the library:
 * the same address on every call, never to be freed. */
NPU_API const char* get_hal_type(void);
/* "0.10.0-dev". */
NPU_API const char* version(void);
/* The source revision of this build: 9 lower-case hexadecimal digits (all
 * zeros when the library was not built from a git checkout). */
NPU_API const char* git_short_hash(void);
/* The build time in UTC, "YYYY-MM-DDTHH:MM:SSZ". */
NPU_API const char* build_timestamp(void);

/*
 * Creates a device and stores it in *out; the host owns it until it passes
 * it to destroy_npu. `unused` is not read. Loads the process's hardware
 * configuration on first use (a configuration that cannot be loaded aborts)
 * and sets up the diagnostic trace when DUMP_SIM_TRACE exists.
 * Codes: 0; 23 the device could not be started (more than 64 PEs, or a NULL
 * `out`); *out is then left as it was.
 */
NPU_API int32_t create_npu(const void* unused, Npu** out);

/*
 * Stops the device, waits for every thread it started and releases it;
 * commits and interrupts not yet taken are discarded. The pointer is dead
 * afterwards. NULL is logged and does nothing.
 */
NPU_API void destroy_npu(Npu* npu);

/* Copies the hardware configuration into *out. Single thread.
 * Codes: 0; 23 for a NULL device or `out`. */
NPU_API int32_t npu_get_config(Npu* npu, Config* out);

/* ---- Programs and memory ---- */

/*
 * Parses a program binary of `length` bytes and loads each PE's program into
 * its PE, one PE after another; a PE the binary does not name keeps what it
 * has. On failure the PEs loaded before it keep their new program. Single
 * thread. Codes: 0; 25 the binary does not parse, or a PE refused its program
 * (among others: a program larger than the instruction memory, a data section
 * larger than the SRAM).
 */
NPU_API int32_t npu_program_binary(Npu* npu, const uint8_t* binary, uint32_t length);

/*
 * Writes `size` bytes (any count, 0 included) to DRAM at `dram_address`.
 * Single thread. Checks: address (3), device. Codes: 0; 3; 26 failure.
 */
NPU_API int32_t npu_write_to_dram(Npu* npu, uint64_t dram_address, const uint8_t* data, uint32_t size);

/*
 * Reads `size` bytes of DRAM at `dram_address` into `out` (bytes never written
 * read as random, and then keep those values). `size` must be a multiple of
 * size_dram_bulk. Single thread. Checks: address (3), device.
 * Codes: 0; 3; 27 failure, `out` untouched.
 */
NPU_API int32_t npu_read_from_dram(Npu* npu, uint64_t dram_address, uint32_t size, uint8_t* out);

/*
 * Writes the `count` buffers of `items` to DRAM back to back from
 * `dram_address`. After each buffer the next address must again be a multiple
 * of size_dram_bulk (so every size must be, the last one's too); a buffer
 * that breaks this ends the call after its own transfer. Buffers written
 * before a failure stay written. Single thread. Checks: device, start address
 * (3). Codes: 0; 3; 26 failure.
 */
NPU_API int32_t npu_write_to_dram_vector(Npu* npu, uint64_t dram_address, const HostBuffer* items, uint64_t count);

/* The read twin of npu_write_to_dram_vector: fills the buffers of `items`.
 * Buffers filled before a failure keep their bytes. Codes: 0; 3; 27 failure. */
NPU_API int32_t npu_read_from_dram_vector(Npu* npu, uint64_t dram_address, const HostBuffer* items, uint64_t count);

/*
 * Writes `size` bytes to PE `pe_id` at PE address `sram_address`:
 * - instruction window, (address & 0xFFF00000) == 0x00100000: the PE's
 *   instruction image from byte address - 0x00100000 on, lengthened with
 *   zeros when the write ends beyond it;
 * - data window, (address & 0xF8000000) == 0x08000000: the offset address -
 *   0x08000000 (a multiple of sram_access_width) in every slice; `size` is a
 *   multiple of mac_width and of num_slices, and size / num_slices bytes go to
 *   each slice, slice 0 first.
 * The write is served after the task the PE may be running. Single thread.
 * Checks: PE id (2), device. Codes: 0; 2; 28 failure (no such PE, an address
 * in neither window, a refused alignment or split).
 */
NPU_API int32_t npu_write_to_sram(Npu* npu, uint16_t pe_id, uint32_t sram_address, const uint8_t* data, uint32_t size);

/*
 * Reads `size` bytes of PE `pe_id` at PE address `sram_address` into `out`,
 * through the windows of npu_write_to_sram. A read in the instruction window
 * beyond the image returns zeros there. Single thread. Checks: PE id (2),
 * device. Codes: 0; 2; 29 failure, `out` untouched.
 */
NPU_API int32_t npu_read_from_sram(Npu* npu, uint16_t pe_id, uint32_t sram_address, uint32_t size, uint8_t* out);

/* DRAM ranges for the host: *out receives the start of `size` bytes (rounded
 * up to size_dram_bulk × num_slices), first fit from address 0.
 * Codes: 0; 18 failure (size 0, no room, a NULL device or `out`). */
NPU_API int32_t npu_dram_alloc(Npu* npu, uint32_t size, uint64_t* out);
/* Releases the range that starts at `dram_address`; any other address changes nothing. */
NPU_API void npu_dram_free(Npu* npu, uint64_t dram_address);

/* A host buffer of `size` bytes aligned to 4096, owned by the host until
 * npu_buffer_free; it outlives every device. Codes: 0; 19 failure (also a NULL `out`). */
NPU_API int32_t npu_buffer_alloc(uint32_t size, void** out);
/* Releases a buffer of npu_buffer_alloc; any other pointer is ignored. */
NPU_API void npu_buffer_free(void* buffer);

/* ---- Operands and completion ---- */

/* Sends one 32-bit scalar operand; returns once it is queued at the PE.
 * Single thread. Checks: PE id (2), task id (6), operand index (7), device.
 * Codes: 0; 2; 6; 7; 31 failure. */
NPU_API int32_t npu_send_operand_scalar(Npu* npu, uint16_t pe_id, uint16_t task_id, uint8_t operand_index,
                                        uint32_t value);
/* Sends one DRAM region as an operand. Checks: address (3), size (4), PE id
 * (2), task id (6), operand index (7), device. Codes: 0; 2; 3; 4; 6; 7; 31. */
NPU_API int32_t npu_send_operand_memory(Npu* npu, uint16_t pe_id, uint16_t task_id, uint8_t operand_index,
                                        uint64_t dram_address, uint32_t size);
/* Sends three scalar operands at indexes 0, 1 and 2. Checks: PE id (2), task
 * id (6), device. Codes: 0; 2; 6; 31. */
NPU_API int32_t npu_send_operand_triple(Npu* npu, uint16_t pe_id, uint16_t task_id, uint32_t value0, uint32_t value1,
                                        uint32_t value2);

/*
 * Takes the next item from the host channel. `timeout_ms` < 0 waits without
 * limit; 0 or more is the longest wait in milliseconds (0 only looks).
 * Single thread. Codes: 0 a commit, stored in *out; 10 an interrupt; 12
 * receiving failed (the device's simulator has ended and nothing is left, or
 * a commit too large for a CommitRecord); 13 nothing came in time. *out is
 * written only for 0.
 */
NPU_API int32_t npu_wait_for_commit(Npu* npu, CommitRecord* out, int64_t timeout_ms);

/*
 * Takes up to `capacity` items (at least 1) into the array `out`. Without a
 * limit (`timeout_ms` < 0): the items already there, or else the first one
 * to arrive. With a limit: what arrives until the limit passes, unless
 * `capacity` items come sooner (a limit of 0 takes nothing). On 0 and 10,
 * *out_count receives the number of items taken, commits and interrupts
 * together, and the commits before the first interrupt are stored in order;
 * the items after an interrupt are discarded. Single thread.
 * Codes: 0 commits only; 10 an interrupt among the items; 12 receiving failed
 * (also for a capacity of 0, which takes nothing); 13 nothing came in time.
 */
NPU_API int32_t npu_wait_for_commit_all(Npu* npu, CommitRecord* out, uint64_t capacity, int64_t timeout_ms,
                                        uint32_t* out_count);

/* Asks the device for one interrupt, behind every item in the host channel
 * now; it waits for no reply and for no other call, so another thread can end
 * a wait without limit. Single thread. Codes: 0; 30 the request was refused
 * (the device's simulator has ended). */
NPU_API int32_t npu_interrupt(Npu* npu);

/* Stores the program counter of PE `pe_id` (always 0) in *out.
 * Checks: device, PE id (2). Codes: 0; 2; 23 for a NULL device or `out`. */
NPU_API int32_t npu_read_pc(Npu* npu, uint16_t pe_id, uint32_t* out);
/* Idle state: nothing to do for a simulated device; no argument is read. Code: 0. */
NPU_API int32_t npu_enter_idle(Npu* npu);
NPU_API int32_t npu_exit_idle(Npu* npu);

/* ---- Parameters ---- */

/* Stores a fresh random number in param->value; param->id is left as it is.
 * Codes: 0; 23 for a NULL device or `param`. */
NPU_API int32_t npu_get_param(Npu* npu, Param* param);
/* Accepted and ignored. Codes: 0; 23 for a NULL device. */
NPU_API int32_t npu_set_param(Npu* npu, const Param* param);

/* ---- Profiling ---- */

/*
 * A profile queue is a ring of 8-byte entries in DRAM, named by its queue id
 * (a PE id, below num_pe) and its side: `host_side` 0 is the ring into which
 * that PE's Profile instructions write while profiling is on, any other
 * value a ring the library keeps for the host, into which nothing writes.
 */

/* Allocates a zero-filled ring of `num_entries` (1 to 2^31 - 1) entries, its
 * size rounded up to io_alignment; for the PE's side, profiling is switched
 * on. Allocating a queue again replaces its ring; the earlier one stays
 * allocated. On failure no DRAM stays allocated. Single thread.
 * Codes: 0; 35 failure. */
NPU_API int32_t npu_profile_queue_alloc(Npu* npu, uint16_t queue_id, uint32_t host_side, uint32_t num_entries);
/* Switches profiling off (PE side) and releases the ring. A queue that holds
 * no ring (never allocated, or released already) is refused and nothing is
 * released. Single thread. Codes: 0; 36 failure. */
NPU_API int32_t npu_profile_queue_dealloc(Npu* npu, uint16_t queue_id, uint32_t host_side);
/* Stores the DRAM address of the queue's ring in *out: 0 before the first
 * allocation, the last ring's after a release. Any thread.
 * Codes: 0; 42 no such queue (also for a NULL device or `out`). */
NPU_API int32_t npu_get_profile_queue_base(Npu* npu, uint16_t queue_id, uint32_t host_side, uint64_t* out);
/* Copies the entries written since the last pop, oldest first, into `entries`
 * (room for the ring's capacity: 256 before the first allocation) and their
 * number into *out_count, which is left untouched on failure. Entries that
 * the PE overwrote before they were popped are lost. Single thread.
 * Codes: 0; 37 no such queue; 38 failure. */
NPU_API int32_t npu_profile_queue_pop(Npu* npu, uint16_t queue_id, uint32_t host_side, uint64_t* entries,
                                      uint32_t* out_count);

/* ---- FP32 arithmetic units ---- */

/* The device's single-precision divider: *z = the bit pattern of *a / *b,
 * all three as IEEE 754 bit patterns; the result follows the hardware's own
 * rounding and special values, not the host's. Never fails; a NULL pointer
 * is logged and nothing is written. */
NPU_API void fp32_divide_model(const uint32_t* a, const uint32_t* b, uint32_t* z);
/* The device's single-precision square root: *z = sqrt(*a), as bit patterns. */
NPU_API void fp32_sqrt_model(const uint32_t* a, uint32_t* z);

#ifdef __cplusplus
}
#endif

#endif /* NPU_NPU_H */
