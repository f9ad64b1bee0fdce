// The ASN.1 program machine: run loop, opcodes, and encode/decode of a
// certificate-shaped structure with optional, default, choice and SET OF
// parts.
#include <string.h>

#include <algorithm>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_item_int.h"
#include "source/common/asn1/r_asn1_int.h"
#include "source/common/asn1/r_asn1_prog.h"
#include "toolkit/asn1/asn1_test_util.h"
#include "toolkit/asn1/cert_program.h"

using namespace asn1test;

namespace {

// Fixture that pairs one item list with one coder. decode() writes items into the list and
// encode() reads them back from it, so a test can chain the two, and the registers of the last
// decode stay readable in ctx.
class Machine : public MemFixture {
protected:
    void SetUp() override {
        MemFixture::SetUp();
        list = r_item_list_new(mem);
        ASSERT_NE(nullptr, list);
    }
    void TearDown() override {
        // The list and the coder were both created with mem, so they are released before the base
        // class takes mem down.
        r_item_list_free(list);
        // ctx is a plain member with no contents until a decoder init has run; without the flag, a
        // test that never decodes would free an uninitialised coder.
        if (ctx_live) r_asn1_coder_free(&ctx);
        MemFixture::TearDown();
    }
    // Starts from a fresh coder on every call, so neither the tree nor the cursor of an earlier
    // program carries over. The item list does carry over. The coder is left alive afterwards so
    // that the caller can check ctx.regs.
    int decode(const uint32_t* program, const Bytes& in) {
        if (ctx_live) r_asn1_coder_free(&ctx);
        EXPECT_EQ(0, r_asn1_decoder_init(&ctx, mem));
        ctx_live = true;
        // RA_CALL commands such as R_ASN1_CB_STORE are answered by this callback. Without one, a
        // call yields 2, as the trace test shows.
        r_asn1_coder_set_node_cb(&ctx, r_asn1_default_node_cb());
        size_t consumed = 0;
        return r_asn1_decode_run(&ctx, program, list, in.data(), in.size(), &consumed);
    }
    // Runs the program twice: first with a null buffer to learn the length, then into a buffer of
    // exactly that size. If the measuring run fails, its status is returned and out keeps its old
    // contents.
    int encode(const uint32_t* program, Bytes& out) {
        size_t len = 0;
        int st = r_asn1_encode_items(program, list, nullptr, &len, 0, mem);
        if (st != 0) return st;
        out.assign(len, 0);
        size_t got = len;
        st = r_asn1_encode_items(program, list, out.data(), &got, out.size(), mem);
        out.resize(got);
        return st;
    }
    // An absent item gives a marker text, not an empty string, because a present item of length 0
    // already gives the empty string.
    std::string item_hex(int id, int sub) {
        R_ITEM it = {0, nullptr};
        if (r_item_list_get_item(list, id, sub, nullptr, &it, 0) != 0) return "<absent>";
        return to_hex(it.data, it.len);
    }
    // Some items keep a small number in the record's len field instead of octets. This returns
    // that field, with -1 standing for an absent item.
    int item_num(int id, int sub) {
        R_ITEM_RECORD* rec = nullptr;
        if (r_item_list_find(list, id, sub, nullptr, &rec, 0) != 0) return -1;
        return rec->len;
    }
    R_ITEM_LIST* list = nullptr;
    R_ASN1_CODER ctx;
    bool ctx_live = false;
};

TEST_F(Machine, StopAndStatusWords) {
    Bytes in = hex("020105");
    // This word and the one in stop1 differ in bit 16 alone, and the result of the run follows
    // that bit: 0 here, 1 there.
    const uint32_t stop[] = {0x00000001, 0};
    EXPECT_EQ(0, decode(stop, in));
    const uint32_t stop1[] = {0x00010001, 0};
    EXPECT_EQ(1, decode(stop1, in));
    // The 7 of the status word is what the run returns, although a stop word with result 0 comes
    // after it.
    const uint32_t status_then_more[] = {RA_LOAD(1, 1), RA_STATUS(7), RA_STOP(), 0};
    EXPECT_EQ(7, decode(status_then_more, in));
    // A zero word ends a program, so this one has no instructions at all and still succeeds.
    const uint32_t empty[] = {0};
    EXPECT_EQ(0, decode(empty, in));
    // unparsable input
    Bytes bad = hex("3005");
    // The header 30 05 promises five content octets and none follow. The same program succeeded on
    // good input above, so the failure comes from parsing and not from an instruction.
    EXPECT_EQ(R_ERROR_FAILED, decode(stop, bad));
}

TEST_F(Machine, MatchAndMismatchBits) {
    Bytes set = hex("3100");
    // A strict match ends the run with an error. The tested form used next goes on with status 0
    // and leaves the mismatch bits in r0 for the program to branch on.
    const uint32_t strict[] = {RA_MATCH_SEQ(), RA_STOP(), 0};
    EXPECT_EQ(R_ERROR_FAILED, decode(strict, set));
    const uint32_t tested[] = {RA_MATCH_T(0, 16, 0x20, 0x20), RA_STOP(), 0};
    EXPECT_EQ(0, decode(tested, set));
    // 0x31 is universal, constructed, tag 17. Class and constructed bit agree with the wanted 0x30
    // and the tag number does not, so the single bit 2 is set.
    EXPECT_EQ(2, ctx.regs[0]);
    Bytes ctx_prim = hex("8100");
    const uint32_t all_wrong[] = {RA_MATCH_T(0, 16, 0x20, 0x20), RA_STOP(), 0};
    EXPECT_EQ(0, decode(all_wrong, ctx_prim));
    // 0x81 is context class, primitive, tag 1. It differs from the wanted universal, constructed,
    // tag 16 in all three respects, which gives 1 + 2 + 4 = 7.
    EXPECT_EQ(1 | 2 | 4, ctx.regs[0]);
    // class and tag set: tag 1 of application class among {1, 3}
    Bytes app = hex("6100");
    // The tag set is a bit mask: 0x0a has bits 1 and 3 set, and 0x61 carries tag 1, so it matches.
    // The mask 0x04 further down admits tag 2 alone and the same input is refused.
    const uint32_t in_set[] = {RA_W(6, 4, 0x40, 0x0a, 0), RA_STOP(), 0};
    EXPECT_EQ(0, decode(in_set, app));
    const uint32_t not_in_set[] = {RA_W(6, 4, 0x40, 0x04, 0), RA_STOP(), 0};
    EXPECT_EQ(R_ERROR_FAILED, decode(not_in_set, app));
    const uint32_t any[] = {RA_MATCH_ANY(), RA_STOP(), 0};
    EXPECT_EQ(0, decode(any, app));
}

TEST_F(Machine, WalksAndRegisterCounts) {
    Bytes prim = hex("020105");
    // With a fixed step count, a move that cannot be made is an error. The register form below
    // reports the steps really made instead, so the 99 loaded into r3 is overwritten with 0 and
    // the run succeeds.
    const uint32_t down_imm[] = {RA_DOWN(1), RA_STOP(), 0};
    EXPECT_EQ(R_ERROR_NOT_FOUND, decode(down_imm, prim));
    const uint32_t down_reg[] = {RA_LOAD(3, 99), RA_DOWN_R(3, 1), RA_STOP(), 0};
    EXPECT_EQ(0, decode(down_reg, prim));
    EXPECT_EQ(0, ctx.regs[3]);

    Bytes seq = hex("3009 020101 020102 020103");
    // From the first of three children two steps are possible, so r4 ends at 2 and the cursor
    // rests on the last one. There r5 receives the INTEGER tag number 2 and r6 the value 3.
    const uint32_t next_count[] = {RA_DOWN(1), RA_NEXT_R(4, 5), RA_INSPECT(0, RA_R(5), 0), RA_UINT(6, 0), RA_STOP(), 0};
    EXPECT_EQ(0, decode(next_count, seq));
    EXPECT_EQ(2, ctx.regs[4]);
    EXPECT_EQ(2, ctx.regs[5]);
    EXPECT_EQ(3, ctx.regs[6]);
    // an indefinite container's end-of-contents is not an element
    Bytes indef = hex("3080 020101 0000");
    const uint32_t past_eoc[] = {RA_DOWN(1), RA_NEXT(1), RA_STOP(), 0};
    EXPECT_EQ(R_ERROR_NOT_FOUND, decode(past_eoc, indef));
    // a descent that stops at an empty container asks for more data
    const uint32_t down_empty[] = {RA_DOWN(1), RA_STOP(), 0};
    // Contrast this with the primitive above: descending into an INTEGER is R_ERROR_NOT_FOUND,
    // while an empty container gives R_ERROR_IO, in the definite and the indefinite form alike.
    EXPECT_EQ(R_ERROR_IO, decode(down_empty, hex("3000")));
    EXPECT_EQ(R_ERROR_IO, decode(down_empty, hex("3080 0000")));
    // The cursor is still on the outermost element, which has no parent to climb to.
    const uint32_t up_too_far[] = {RA_UP(1), RA_STOP(), 0};
    EXPECT_EQ(R_ERROR_NOT_FOUND, decode(up_too_far, seq));
}

TEST_F(Machine, ArithmeticBranchesAndLoads) {
    Bytes in = hex("0500");
    // Divides r1 by r2, which is 5 / 0. The machine must answer with a status here instead of
    // letting the division happen.
    const uint32_t div_zero[] = {RA_LOAD(1, 5), RA_LOAD(2, 0), RA_W(8, 3, RA_R(3), RA_R(1), RA_R(2)), RA_STOP(), 0};
    EXPECT_EQ(R_ERROR_BAD_VALUE, decode(div_zero, in));
    // The result operand is the literal 3 and not RA_R(3), so there is no register to write to.
    const uint32_t imm_target[] = {RA_W(8, 0, 3, 1, 1), RA_STOP(), 0};
    EXPECT_EQ(R_ERROR_BAD_VALUE, decode(imm_target, in));
    // loop: r1 counts 10 down to 0 while r2 sums
    const uint32_t loop[] = {
        RA_LOAD(1, 10),
        RA_LOAD(2, 0),
        RA_LABEL(1),
        RA_ADD(2, RA_R(2), RA_R(1)),
        RA_SUB(1, RA_R(1), 1),
        RA_JGT(RA_R(1), 1),
        RA_W(9, 2, RA_R(5), 0, 0),
        0xdeadbeef,
        RA_LOAD(6, 0x1234),
        RA_W(9, 1, RA_R(6), 0x78, 0x56),
        RA_W(8, 4, RA_R(7), RA_R(2), 7),
        RA_CALLSUB(8, 2),
        RA_STOP(),
        RA_LABEL(2),
        RA_LOAD(9, 77),
        RA_RET(RA_R(8)),
        0,
    };
    // The loop adds 10 + 9 + ... + 1 and jumps back to label 1 while r1 is above zero. Label 2
    // stands behind RA_STOP, so it is reached through RA_CALLSUB, which keeps the way back in r8
    // for RA_RET.
    EXPECT_EQ(0, decode(loop, in));
    EXPECT_EQ(55, ctx.regs[2]);
    // The word after the instruction is taken as data and not run as an opcode. Registers are
    // signed 32-bit, hence the cast.
    EXPECT_EQ((int32_t)0xdeadbeef, ctx.regs[5]);
    // r6 held 0x1234. The operands 0x78 and 0x56 fill its upper half, the second one on top, and
    // the lower half stays.
    EXPECT_EQ(0x56781234, ctx.regs[6]);
    EXPECT_EQ(55 % 7, ctx.regs[7]);
    EXPECT_EQ(77, ctx.regs[9]);
    // This program defines no label at all, so the jump itself fails with R_ERROR_NOT_FOUND.
    const uint32_t bad_label[] = {RA_JMP(5), RA_STOP(), 0};
    EXPECT_EQ(R_ERROR_NOT_FOUND, decode(bad_label, in));
    // a label that is counted but never defined ends the run at the next fetch
    const uint32_t undefined[] = {RA_JMP(1), RA_STOP(), RA_LABEL(3), 0};
    EXPECT_EQ(R_ERROR_FAILED, decode(undefined, in));
    // Build instructions belong to the encoder's opcode table. To a decoder they are as unknown as
    // the opcode 12 tried next.
    const uint32_t decoder_build[] = {RA_B_INT(1), 0};
    EXPECT_EQ(R_ERROR_NOT_SUPPORTED, decode(decoder_build, in));
    const uint32_t unknown_op[] = {RA_W(12, 0, 0, 0, 0), 0};
    EXPECT_EQ(R_ERROR_NOT_SUPPORTED, decode(unknown_op, in));
}

TEST_F(Machine, BuildIntegersAndBooleans) {
    struct Case {
        int32_t value;
        const char* der;
    } cases[] = {{128, "02020080"}, {-1, "0201ff"}, {0, "020100"}, {127, "02017f"}, {-129, "0202ff7f"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        R_ITEM_LIST* empty = r_item_list_new(mem);
        // a literal word of 0 would end the program, so 0 is loaded as a short value
        const uint32_t prog[] = {c.value == 0 ? RA_LOAD(1, 0) : RA_W(9, 2, RA_R(1), 0, 0),
                                 c.value == 0 ? RA_LOAD(1, 0) : (uint32_t)c.value, RA_B_INT(RA_R(1)), RA_STOP(), 0};
        size_t len = 0;
        unsigned char out[16];
        ASSERT_EQ(0, r_asn1_encode_items(prog, empty, out, &len, sizeof(out), mem));
        EXPECT_EQ(c.der, to_hex(out, len));
        r_item_list_free(empty);
    }
    // A literal 0 is fine as an operand here, since the opcode bits keep the whole word from being
    // zero. The three elements are written one after another without a container, 3 + 3 + 3 = 9
    // octets, one more than the 8 offered below.
    const uint32_t imm0[] = {RA_B_INT(0), RA_B_BOOL(1), RA_B_BOOL(0), RA_STOP(), 0};
    size_t len = 0;
    unsigned char out[16];
    ASSERT_EQ(0, r_asn1_encode_items(imm0, list, out, &len, sizeof(out), mem));
    EXPECT_EQ("0201000101ff010100", to_hex(out, len));
    // the output one byte short
    EXPECT_EQ(R_ERROR_FAILED, r_asn1_encode_items(imm0, list, out, &len, 8, mem));
}

TEST_F(Machine, BuildFromItemsRetagAndPrefix) {
    // The top bit of 0x80 is set, so an INTEGER made from these octets needs a 00 in front to stay
    // positive. RA_B_INT_ITEM adds it by itself; the raw RA_B_ITEM later gets it from
    // RA_B_SIGNPAD.
    unsigned char big[] = {0x80, 0x01};
    unsigned char key[] = {0x30, 0x00};
    // Already a complete element, an empty SEQUENCE, so it goes in through RA_B_PREENC without a
    // new header.
    r_item_list_add(list, 7, 1, 0, big, 2, 0);
    r_item_list_add(list, 7, 2, 12, (const unsigned char*)"hi", 2, 0);
    r_item_list_add(list, 7, 3, 0, key, 2, 0);
    // Everything lands inside the outer SEQUENCE: 5 + 4 + 4 + 5 + 5 = 23 = 0x17 octets. RA_UP(1)
    // returns from inside the BIT STRING, so the last INTEGER becomes its sibling. Item (7, 9) was
    // not added, so the EXISTS call leaves 0 in r0 and the jump skips RA_B_INT(1).
    const uint32_t prog[] = {
        RA_B_EMPTY(0, 16, 0x20),
        RA_MODE_CHILD(0),
        RA_B_INT_ITEM(7, 1),  // 02 03 00 80 01
        RA_B_TYPED(7, 2),     // 0c 02 68 69
        // [5] IMPLICIT OCTET STRING: class bits above 0x7f come from a register
        RA_B_ITEM(4, 7, 2),
        RA_LOAD(1, 0x80),
        RA_B_RETAG(5, RA_R(1), 0),
        RA_B_EMPTY(0, 3, 0x04),
        RA_B_PREFIX(0),
        RA_MODE_CHILD(0),
        RA_B_PREENC(7, 3),
        RA_UP(1),
        RA_B_ITEM(2, 7, 1),
        RA_B_SIGNPAD(),
        RA_CALL(R_ASN1_CB_EXISTS, 7, 9),
        RA_JZ(RA_R(0), 1),
        RA_B_INT(1),
        RA_LABEL(1),
        RA_STOP(),
        0,
    };
    Bytes out;
    ASSERT_EQ(0, encode(prog, out));
    EXPECT_EQ(
        "3017"
        "0203008001"
        "0c026869"
        "85026869"
        "0303003000"
        "0203008001",
        to_hex(out));
    // a required item that is absent
    const uint32_t missing[] = {RA_B_ITEM(4, 9, 9), 0};
    EXPECT_EQ(R_ERROR_NOT_FOUND, encode(missing, out));
    // a child under a primitive
    const uint32_t child_of_prim[] = {RA_B_INT(1), RA_MODE_CHILD(0), RA_B_INT(2), 0};
    EXPECT_EQ(R_ERROR_FAILED, encode(child_of_prim, out));
}

TEST_F(Machine, ValueStack) {
    // Literal operands take no stack slot: the second push stores two values and the first pop
    // takes two. Five values go in and five come out, so the final pop meets an empty stack and
    // fails the run.
    const uint32_t prog[] = {
        RA_LOAD(1, 11),
        RA_LOAD(2, 22),
        RA_LOAD(3, 33),
        RA_PUSH(RA_R(1), RA_R(2), RA_R(3)),
        RA_PUSH(RA_R(1), 5, RA_R(1)),
        RA_LOAD(1, 0),
        RA_LOAD(2, 0),
        RA_LOAD(3, 0),
        RA_POP(RA_R(4), 9, RA_R(5)),
        RA_POP(RA_R(1), RA_R(2), RA_R(3)),
        RA_B_INT(RA_R(1)),
        RA_B_INT(RA_R(3)),
        RA_B_INT(RA_R(4)),
        RA_POP(RA_R(6), 0, 0),
        0,
    };
    Bytes out;
    EXPECT_EQ(R_ERROR_INVALID_STATE, encode(prog, out));
    // Built by hand to drive r_asn1_encode_run directly. The coder has to be given the encoder's
    // types and opcodes as well as a callback.
    R_ASN1_CODER* enc = r_asn1_coder_new(mem, r_asn1_encode_types(), r_asn1_encode_opcodes());
    ASSERT_NE(nullptr, enc);
    r_asn1_coder_set_node_cb(enc, r_asn1_default_node_cb());
    // The second pop names its registers in reverse order, which swaps r1 and r3. The order of the
    // INTEGERs in the output therefore proves that the stack is last in, first out.
    const uint32_t no_final_pop[] = {
        RA_LOAD(1, 11),
        RA_LOAD(2, 22),
        RA_LOAD(3, 33),
        RA_PUSH(RA_R(1), RA_R(2), RA_R(3)),
        RA_PUSH(RA_R(1), 5, RA_R(1)),
        RA_POP(RA_R(4), 9, RA_R(5)),
        RA_POP(RA_R(3), RA_R(2), RA_R(1)),
        RA_B_INT(RA_R(1)),
        RA_B_INT(RA_R(3)),
        RA_B_INT(RA_R(4)),
        RA_STOP(),
        0,
    };
    unsigned char buf[16];
    size_t len = 0;
    ASSERT_EQ(0, r_asn1_encode_run(enc, no_final_pop, list, buf, &len, sizeof(buf)));
    // pushes C, B, A: 33 22 11 then 11 11; pops A, B, C: r4=11 r5=11, r3=11 r2=22 r1=33
    EXPECT_EQ(
        "020121"
        "02010b"
        "02010b",
        to_hex(buf, len));
    r_asn1_coder_free(enc);
}

// Storing the same element twice replaces the first item unless the list was
// known to be empty.
TEST_F(Machine, RepeatedStoreReplaces) {
    Bytes in = hex("0401aa");
    const uint32_t twice[] = {RA_CALL(R_ASN1_CB_STORE, 5, 1), RA_CALL(R_ASN1_CB_STORE, 5, 1), RA_STOP(), 0};
    ASSERT_EQ(0, decode(twice, in));
    // The cursor makes each find go on behind the previous hit, so the loop counts the records
    // stored under (5, 1).
    int cursor = 0, found = 0;
    R_ITEM_RECORD* rec = nullptr;
    while (r_item_list_find(list, 5, 1, &cursor, &rec, 0) == 0) found++;
    EXPECT_EQ(1, found);
    EXPECT_EQ(4, rec->type);
    // copies by default, references with flag 0x4
    EXPECT_NE(in.data() + 2, rec->data);
    R_ITEM_LIST* ref = r_item_list_new(mem);
    ASSERT_EQ(0, r_asn1_decode_items(twice, ref, in.data(), in.size(), nullptr, mem));
    R_ITEM it;
    ASSERT_EQ(0, r_item_list_get_item(ref, 5, 1, nullptr, &it, 0));
    // The item points at the content octet behind tag and length inside the input itself, so the
    // input has to outlive any list filled by r_asn1_decode_items.
    EXPECT_EQ(in.data() + 2, it.data);
    r_item_list_free(ref);
}

struct TraceLog {
    int before = 0, after = 0;
};

// The run's argument arrives as arg, here a TraceLog. A trace call with id 0 comes before an
// instruction and any other id after it. Other commands are refused.
int tracing_cb(R_ASN1_CODER* ctx, void* arg, int32_t* regs, int cmd, int id, int sub) {
    if (cmd == R_ASN1_CB_TRACE) {
        TraceLog* log = static_cast<TraceLog*>(arg);
        (id == 0 ? log->before : log->after)++;
        return 0;
    }
    return R_ERROR_NOT_SUPPORTED;
}

TEST_F(Machine, TraceCallsAroundEachInstruction) {
    Bytes in = hex("0500");
    const uint32_t prog[] = {RA_LOAD(1, 1), RA_LOAD(2, 2), RA_STOP(), 0};
    // Set up without decode(), because that helper installs the default callback and passes the
    // item list as the argument.
    ASSERT_EQ(0, r_asn1_decoder_init(&ctx, mem));
    ctx_live = true;
    r_asn1_coder_set_node_cb(&ctx, tracing_cb);
    // Starts at a value the flags do not have, so reading 0 afterwards proves that the old flags
    // were written.
    uint32_t old = 99;
    ASSERT_EQ(0, r_asn1_coder_toggle_flags(&ctx, &old, R_ASN1_FLAG_TRACE));
    EXPECT_EQ(0u, old);
    TraceLog log;
    ASSERT_EQ(0, r_asn1_decode_run(&ctx, prog, &log, in.data(), in.size(), nullptr));
    // Two loads and the stop make three; the closing zero word is not traced.
    EXPECT_EQ(3, log.before);
    EXPECT_EQ(3, log.after);
    // without any callback a call gives 2
    r_asn1_coder_set_node_cb(&ctx, nullptr);
    const uint32_t call[] = {RA_CALL(64, 1, 1), 0};
    EXPECT_EQ(2, r_asn1_decode_run(&ctx, call, nullptr, nullptr, 0, nullptr));
}

// A later run with another program continues on the same tree.
TEST_F(Machine, DecoderKeepsItsTreeBetweenRuns) {
    Bytes in = hex("3006 020101 020102");
    const uint32_t first[] = {RA_MATCH_SEQ(), RA_DOWN(1), RA_STOP(), 0};
    ASSERT_EQ(0, decode(first, in));
    // The first program left the cursor on the first INTEGER. One step from there reaches the
    // second, whose value is 2, without any new input.
    const uint32_t second[] = {RA_NEXT(1), RA_UINT(1, 0), RA_STOP(), 0};
    ASSERT_EQ(0, r_asn1_decode_run(&ctx, second, list, nullptr, 0, nullptr));
    EXPECT_EQ(2, ctx.regs[1]);
    ASSERT_EQ(0, r_asn1_coder_reset(&ctx));
    // After a reset no node is current, which the coder shows as -1.
    EXPECT_EQ(-1, ctx.cur);
}

// Runs kCertDecode and kCertEncode on a certificate from the data folder. Items with id 100 carry
// its fields from one program to the other through list.
class CertProgram : public Machine {
protected:
    void SetUp() override {
        Machine::SetUp();
        cert = read_file(data_path("cert.der"));
        ASSERT_FALSE(cert.empty());
    }
    Bytes cert;
};

TEST_F(CertProgram, DecodesTheFields) {
    ASSERT_EQ(0, r_asn1_decode_items(kCertDecode, list, cert.data(), cert.size(), nullptr, mem));
    // The version is kept as its encoded number, which is one below the name: 2 means v3.
    EXPECT_EQ(2, item_num(100, 2));                   // v3
    EXPECT_EQ("2a8648ce3d040302", item_hex(100, 5));  // ecdsa-with-SHA256
    EXPECT_EQ("<absent>", item_hex(100, 6));          // no parameters
    R_ITEM_RECORD* nb = nullptr;
    ASSERT_EQ(0, r_item_list_find(list, 100, 8, nullptr, &nb, 0));
    EXPECT_EQ(23, nb->type);  // UTCTime
    EXPECT_EQ(13, nb->len);
    EXPECT_EQ(5, item_num(100, 15));  // SKI, AKI, basicConstraints, SAN, keyUsage
    EXPECT_EQ("<absent>", item_hex(100, 13));
    // the key bits are the uncompressed point without the unused-bits octet
    EXPECT_EQ(65u, item_hex(100, 12).size() / 2);
    EXPECT_EQ("04", item_hex(100, 12).substr(0, 2));
}

TEST_F(CertProgram, EncodesBackByteForByte) {
    ASSERT_EQ(0, r_asn1_decode_items(kCertDecode, list, cert.data(), cert.size(), nullptr, mem));
    Bytes out;
    ASSERT_EQ(0, encode(kCertEncode, out));
    EXPECT_EQ(to_hex(cert), to_hex(out));
}

// Without the optional parts the encoder leaves out [0] version (DEFAULT v1)
// and [3] extensions, and the decoder reads the result back without them.
TEST_F(CertProgram, OptionalAndDefaultPartsLeftOut) {
    ASSERT_EQ(0, r_asn1_decode_items(kCertDecode, list, cert.data(), cert.size(), nullptr, mem));
    r_item_list_remove(list, 100, 2);
    // Extensions sit at sub-ids from 64 upwards without gaps, so the first failed removal ends the
    // loop. Their count in (100, 15) stays in the list, and the extensions are still missing from
    // the result.
    for (int i = 64; r_item_list_remove(list, 100, i) == 0; i++) {}
    Bytes v1;
    ASSERT_EQ(0, encode(kCertEncode, v1));
    R_ITEM_LIST* back = r_item_list_new(mem);
    ASSERT_EQ(0, r_asn1_decode_items(kCertDecode, back, v1.data(), v1.size(), nullptr, mem));
    R_ITEM_RECORD* rec = nullptr;
    EXPECT_EQ(R_ERROR_NOT_FOUND, r_item_list_find(back, 100, 2, nullptr, &rec, 0));
    EXPECT_EQ(R_ERROR_NOT_FOUND, r_item_list_find(back, 100, 64, nullptr, &rec, 0));
    ASSERT_EQ(0, r_item_list_find(back, 100, 3, nullptr, &rec, 0));
    EXPECT_EQ(item_hex(100, 3), to_hex(rec->data, rec->len));
    r_item_list_free(back);
}

// A version 1 certificate made by openssl: no [0] version, no extensions.
TEST_F(CertProgram, VersionOneCertificate) {
    Bytes v1 = read_file(data_path("cert_v1.der"));
    ASSERT_FALSE(v1.empty());
    ASSERT_EQ(0, r_asn1_decode_items(kCertDecode, list, v1.data(), v1.size(), nullptr, mem));
    // The default version is not filled in by the decoder. The item stays absent, and that lets
    // the encoder leave the field out again.
    EXPECT_EQ(-1, item_num(100, 2));
    EXPECT_EQ(-1, item_num(100, 15));
    EXPECT_EQ("2a864886f70d01010b", item_hex(100, 5));  // sha256WithRSAEncryption
    // This item holds the whole element, 05 00, and not just its content, which for NULL would be
    // empty.
    EXPECT_EQ("0500", item_hex(100, 6));                // NULL parameters
    Bytes out;
    ASSERT_EQ(0, encode(kCertEncode, out));
    EXPECT_EQ(to_hex(v1), to_hex(out));
}

// The CHOICE of the validity times: a GeneralizedTime is taken, a
// PrintableString is refused.
TEST_F(CertProgram, TimeChoice) {
    ASSERT_EQ(0, r_asn1_decode_items(kCertDecode, list, cert.data(), cert.size(), nullptr, mem));
    // Type 24 is GeneralizedTime. R_ITEM_REPLACE swaps out the decoded time instead of adding a
    // second record under (100, 9).
    r_item_list_add(list, 100, 9, 24, (const unsigned char*)"20500101000000Z", 15, R_ITEM_REPLACE);
    Bytes gen;
    ASSERT_EQ(0, encode(kCertEncode, gen));
    R_ITEM_LIST* back = r_item_list_new(mem);
    ASSERT_EQ(0, r_asn1_decode_items(kCertDecode, back, gen.data(), gen.size(), nullptr, mem));
    R_ITEM_RECORD* rec = nullptr;
    ASSERT_EQ(0, r_item_list_find(back, 100, 9, nullptr, &rec, 0));
    EXPECT_EQ(24, rec->type);
    r_item_list_free(back);

    r_item_list_add(list, 100, 9, 19, (const unsigned char*)"20500101000000Z", 15, R_ITEM_REPLACE);
    Bytes bad;
    // The encoder writes whatever type the item names, here 19 for PrintableString. The choice is
    // enforced on the decoding side.
    ASSERT_EQ(0, encode(kCertEncode, bad));
    back = r_item_list_new(mem);
    EXPECT_EQ(R_ERROR_FAILED, r_asn1_decode_items(kCertDecode, back, bad.data(), bad.size(), nullptr, mem));
    r_item_list_free(back);
}

TEST_F(CertProgram, TruncatedOrExtendedInputFails) {
    for (size_t cut : {cert.size() - 1, cert.size() / 2, (size_t)10}) {
        R_ITEM_LIST* l = r_item_list_new(mem);
        EXPECT_NE(0, r_asn1_decode_items(kCertDecode, l, cert.data(), cut, nullptr, mem)) << cut;
        r_item_list_free(l);
    }
    // a signature with unused bits in the key is refused by the skip-zero call
    Bytes bent = cert;
    // BIT STRING, 0x42 = 66 octets, no unused bits: the header of the 65-octet public key.
    Bytes marker = hex("034200");
    auto at = std::search(bent.begin(), bent.end(), marker.begin(), marker.end());
    ASSERT_NE(bent.end(), at);
    // The third octet of the marker is the count of unused bits, so the lengths stay valid and
    // nothing but that count is wrong.
    at[2] = 0x01;
    R_ITEM_LIST* l = r_item_list_new(mem);
    EXPECT_EQ(R_ERROR_BAD_DATA, r_asn1_decode_items(kCertDecode, l, bent.data(), bent.size(), nullptr, mem));
    r_item_list_free(l);
}

}  // namespace
