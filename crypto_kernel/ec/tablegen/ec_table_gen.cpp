// Writes the precomputed generator tables of the named curves as a C++
// source file: ec_table_gen OUTPUT. Each table is built from the curve's
// generator by the kernel's run-time table build with affine entries, the
// same code and format the multiplication reads. The file is rewritten only
// when its contents change, so that an unchanged table costs no rebuild.
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "crypto_kernel/ec/ec_tables.h"
#include "r_mem.h"

// This program links the kernel without the file it writes.
extern "C" const R_EC_TABLE ri_ec_static_tables[RI_EC_STATIC_TABLE_COUNT] = {};

namespace {

const int kBytesPerLine = 16;

// The table bytes of one curve appended to out as an array named name.
int write_table(std::ostringstream &out, const RI_EC_STATIC_TABLE_DEF &def, R_MEM *mem)
{
    const R_EC_CURVE_DESC *desc = ri_ec_curve_find(def.curve);
    if (desc == nullptr)
        return 1;
    R_EC_GROUP *group = nullptr;
    if (r_ec_group_new(&group, mem) != 0)
        return 1;
    int rc = desc->setup(group, desc->select());
    R_EC_POINT G;
    r_ec_point_init(&G, mem);
    const R_EC_CONST *gen = r_ec_curve_get_generator(desc);
    if (rc == 0)
        rc = r_ec_point_from_octets(&G, gen->data, gen->len, group);
    if (rc == 0)
        rc = r_ec_fixed_base_new(&group->fixed_base, group);
    if (rc == 0)
        rc = ri_ec_fixed_base_build(group->fixed_base, ri_ec_table_kind_radix(def.kind), def.kind, 0, &G, group);
    if (rc == 0)
        rc = group->status;
    if (rc == 0) {
        const R_EC_FIXED_BASE *fb = group->fixed_base;
        out << "const unsigned char k_" << def.curve << "[" << fb->data_len << "] = {";
        char hex[8];
        for (uint32_t i = 0; i < fb->data_len; i++) {
            if (i % kBytesPerLine == 0)
                out << "\n   ";
            snprintf(hex, sizeof hex, " 0x%02x,", fb->data[i]);
            out << hex;
        }
        out << "\n};\n";
    }
    r_ec_point_free(&G, 0);
    r_ec_group_free(group);
    return rc;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: ec_table_gen OUTPUT\n");
        return 2;
    }
    R_MEM *mem = nullptr;
    if (R_MEM_new_default(&mem) != 0)
        return 1;
    std::ostringstream out;
    out << "// The precomputed generator tables of the named curves, written by\n"
           "// ec_table_gen at build time. Do not edit.\n"
           "#include \"crypto_kernel/ec/ec_tables.h\"\n\nnamespace {\n\n";
    int rc = 0;
    for (const RI_EC_STATIC_TABLE_DEF &def : ri_ec_static_table_defs) {
        if (write_table(out, def, mem) != 0) {
            fprintf(stderr, "ec_table_gen: building the table of %s failed\n", def.curve);
            rc = 1;
            break;
        }
    }
    R_MEM_delete(&mem);
    if (rc != 0)
        return rc;
    out << "\n}  // namespace\n\nextern \"C\" const R_EC_TABLE ri_ec_static_tables[RI_EC_STATIC_TABLE_COUNT] = {\n";
    for (const RI_EC_STATIC_TABLE_DEF &def : ri_ec_static_table_defs)
        out << "    {ri_ec_bucket_sum_" << def.kind << ", k_" << def.curve << ", sizeof k_" << def.curve << "},\n";
    out << "};\n";

    const std::string text = out.str();
    std::ifstream old(argv[1], std::ios::binary);
    if (old) {
        std::ostringstream have;
        have << old.rdbuf();
        if (have.str() == text)
            return 0;
    }
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    if (!file) {
        fprintf(stderr, "ec_table_gen: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
