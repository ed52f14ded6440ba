/* Built by the installed-library test as C99 against the installed headers
 * and library: every public header compiles as C, and the basic calls link
 * and run. */
#include <stdio.h>
#include <string.h>

#include <orvalo.h>
#include <orvalo_platform.h>

/* Failed expectations are counted rather than ending the run, so one run reports each of them;
   main turns the count into the exit status. */
static int failures = 0;
#define EXPECT(c)                                                   \
    do {                                                            \
        if (!(c)) {                                                 \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #c); \
            ++failures;                                             \
        }                                                           \
    } while (0)

/* Breaks a precondition on purpose by passing NULL as the array. Run through
   Diagnostics_guarded_call, the failure comes back to main as FALSO plus a message instead of
   ending the process. */
static void faulty(void *arg) {
    (void)arg;
    StringArray_get(NULL, 0);
}

int main(int argc, char **argv) {
    StringArray *a = StringArray_create(0);
    DataBuffer *b = DataBuffer_create(4);
    char *err = NULL;
    (void)argc;
    (void)argv;

    StringArray_append(a, "x");
    EXPECT(StringArray_count(a) == 1);
    EXPECT(strcmp(StringArray_get(a, 0), "x") == 0);
    /* Destroying takes the address of the pointer so that it can also set the caller's variable to
       NULL. */
    StringArray_destroy(&a);
    EXPECT(a == NULL);

    DataBuffer_write_u32(b, 0x01020304u);
    EXPECT(b->ocupado == 4);
    DataBuffer_destroy(&b);

    EXPECT(Diagnostics_guarded_call(faulty, NULL, &err) == FALSO);
    EXPECT(err != NULL && strstr(err, "(arr) != NULL") != NULL);
    Str_destroy(&err);

    /* The expected text depends on the language, so the language is selected before the lookup. */
    MessageCatalog_set_language(8);
    EXPECT(strcmp(MessageCatalog_text(94779), "Saving database") == 0);
    return failures == 0 ? 0 : 1;
}
