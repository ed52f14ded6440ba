/* A short tour of orvalo through its C interface: a database is created, keys
 * are written and saved, and a second process opens it as a reader and shows
 * what it finds.
 * Usage: orvalo_demo <base path of a scratch database> */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvalo.h"

/* Paired by index with values: "banana" at 2 goes with "yellow". Both loops take their length from
   keys, so a new key needs a value at the same position. */
static const char *const keys[] = {"apple", "apricot", "banana", "cherry", "date"};
static const char *const values[] = {"red or green", "orange", "yellow", "dark red", "brown"};

static void bad_call(void *arg) {
    (void)arg;
    /* A wrong argument: a fatal internal error, caught by the guard. */
    orvalo_lee_datos(NULL, "x");
}

static int writer(const char *base) {
    unsigned i;
    orvalo_t db = orvalo_crea_fichero(base, FALSO);
    if (db == NULL) {
        fprintf(stderr, "cannot create %s\n", base);
        return 1;
    }
    for (i = 0; i < sizeof keys / sizeof keys[0]; ++i) {
        /* strlen leaves out the terminating NUL, so "brown" is stored as 5 bytes. */
        DataBuffer *d = DataBuffer_create_from(values[i], (uint32_t)strlen(values[i]));
        orvalo_escribe_datos(db, keys[i], d);
        DataBuffer_destroy(&d);
    }
    /* After the loop i equals the number of keys, here 5. */
    printf("writer (pid %ld): wrote %u keys, pending until the save\n", (long)getpid(), i);
    orvalo_flush_fichero(db);
    printf("writer: saved (behind backups) and closing\n");
    orvalo_cierra_fichero(&db);
    return 0;
}

static int reader(const char *base) {
    uint32_t result = 0;
    orvalo_t db = orvalo_abre_lector_sin_escritor(base, &result);
    unsigned i;
    if (db == NULL) {
        fprintf(stderr, "reader: cannot open %s (result %u)\n", base, (unsigned)result);
        return 1;
    }
    printf("reader (pid %ld): opened for reading, result %u, read lock held: %s\n",
           (long)getpid(), (unsigned)result, orvalo_esta_bloqueado(db) ? "yes" : "no");
    for (i = 0; i < sizeof keys / sizeof keys[0]; ++i) {
        DataBuffer *d = orvalo_lee_datos(db, keys[i]);
        /* The stored bytes have no NUL, so ocupado is passed as the precision to stop printf at
           the end of the data. */
        printf("  %-8s -> %.*s\n", keys[i], (int)d->ocupado, (const char *)d->datos);
        DataBuffer_destroy(&d);
    }
    /* Nothing in this function asks for the lock; it comes with the open and is given back before
       the close. */
    orvalo_quita_bloqueo(db);
    orvalo_cierra_fichero(&db);
    return 0;
}

int main(int argc, char **argv) {
    char *error = NULL;
    pid_t pid;
    int status = 0;
    if (argc < 2) {
        fprintf(stderr, "usage: %s <base path>\n", argv[0]);
        return 2;
    }
    MessageCatalog_set_language(8);
    /* The writer has closed its handle before the fork, so the child inherits no open database and
       opens its own. */
    if (writer(argv[1]) != 0) return 1;

    /* The child gets a copy of unwritten stdio output. With stdout sent to a file or pipe, the
       writer's lines would otherwise appear twice. */
    fflush(stdout);
    pid = fork();
    if (pid == 0) {
        int rc = reader(argv[1]);
        /* _exit does not flush stdio, so without this the reader's lines could be lost. */
        fflush(stdout);
        _exit(rc);
    }
    /* The tests run in order: a failed fork never reaches waitpid, and status is read only after
       the wait succeeds. A reader killed by a signal also counts as failure. */
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return 1;

    printf("\nMessages come in the user's language, e.g. message 94779:\n");
    MessageCatalog_set_language(MessageCatalog_slot_for_locale("es_ES"));
    printf("  es: %s\n", MessageCatalog_text(94779));
    MessageCatalog_set_language(MessageCatalog_slot_for_locale("de_DE"));
    printf("  de: %s\n", MessageCatalog_text(94779));
    /* Back to the language set at the start, so the error text below does not come out in German. */
    MessageCatalog_set_language(8);

    printf("\nA fatal internal error inside a guarded call:\n");
    /* A zero return means bad_call ended in a fatal error; its text is then in error, which this
       function must release. */
    if (!Diagnostics_guarded_call(bad_call, NULL, &error)) printf("  caught: %s\n", error);
    Str_destroy(&error);
    return 0;
}
