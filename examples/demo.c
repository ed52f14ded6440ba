/* A short tour of what orvalo offers so far, through its C interface only.
 * Usage: orvalo_demo <scratch base path> */
#include <stdio.h>
#include <string.h>

#include "orvalo.h"

static void bad_call(void *arg) {
    (void)arg;
    /* A wrong argument: a fatal internal error, caught by the guard below. */
    StringArray_get(NULL, 0);
}

int main(int argc, char **argv) {
    static const uint32_t slots[] = {8, 0, 1, 13, 12, 39};
    StringArray *names;
    SaveStream *out, *in;
    MemoryFile *image;
    StringArray *back;
    char *error = NULL;
    uint32_t i;

    printf("orvalo demo (scratch base %s)\n\n", argc > 1 ? argv[1] : "-");

    printf("Messages in several languages (message 94779):\n");
    for (i = 0; i < sizeof slots / sizeof slots[0]; ++i) {
        MessageCatalog_set_language(slots[i]);
        printf("  slot %2u: %s\n", (unsigned)slots[i], MessageCatalog_text(94779));
    }
    MessageCatalog_set_language(8);

    names = StringArray_create(0);
    StringArray_append(names, "alpha");
    StringArray_append(names, "beta");
    StringArray_append(names, "gamma");

    image = MemoryFile_create();
    out = SaveStream_open_memory(image, CIERTO);
    SaveStream_write_u32(out, 2026);
    SaveStream_write_string_array(out, names);
    SaveStream_release(&out);
    printf("\nA string array serialised into a memory file: %u bytes\n",
           (unsigned)MemoryFile_size(image));

    in = SaveStream_open_memory(image, FALSO);
    printf("  read back: %u,", (unsigned)SaveStream_read_u32(in));
    back = SaveStream_read_string_array(in);
    for (i = 0; i < StringArray_count(back); ++i) printf(" %s", StringArray_get(back, i));
    printf("  (equal: %s)\n", StringArray_equal(names, back) ? "yes" : "no");
    SaveStream_release(&in);

    printf("\nA fatal internal error inside a guarded call:\n");
    if (!Diagnostics_guarded_call(bad_call, NULL, &error)) printf("  caught: %s\n", error);
    Str_destroy(&error);

    StringArray_destroy(&back);
    StringArray_destroy(&names);
    MemoryFile_destroy(&image);
    return 0;
}
