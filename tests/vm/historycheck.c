/* The power-cut guest's look at the companion's history file after a cut (see
 * powercut_init.sh): opens it as SQLite does after a crash (the WAL replayed), runs the
 * full integrity check and prints what the host judges, one line each:
 *   open ok | open failed <why>
 *   integrity <the check's answer, lines joined by " | ">
 *   ids <application_id> <user_version>
 *   row <meter> <start> <litres> <total> <gap>     (every hour record, by meter, start)
 * Exit status 0 once it could read the file, 1 when not. */
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>

static void answer(sqlite3* db, const char* sql, const char* tag)
{
    sqlite3_stmt* s = NULL;
    if (sqlite3_prepare_v2(db, sql, -1, &s, NULL) != SQLITE_OK) {
        printf("%s error %s\n", tag, sqlite3_errmsg(db));
        return;
    }
    printf("%s", tag);
    const char* between = " ";
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(s); ++c) {
            const unsigned char* text = sqlite3_column_text(s, c);
            printf("%s%s", between, text ? (const char*)text : "NULL");
            between = " ";
        }
        between = " | ";
    }
    if (rc != SQLITE_DONE)
        printf("%serror %s", between, sqlite3_errmsg(db));
    printf("\n");
    sqlite3_finalize(s);
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: historycheck FILE\n");
        return 2;
    }
    sqlite3* db = NULL;
    /* Never created here: a missing file is reported as such. */
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, NULL) != SQLITE_OK) {
        printf("open failed %s\n", db ? sqlite3_errmsg(db) : "out of memory");
        return 1;
    }
    printf("open ok\n");
    answer(db, "PRAGMA integrity_check", "integrity");
    answer(db, "SELECT (SELECT application_id FROM pragma_application_id), (SELECT user_version FROM pragma_user_version)",
           "ids");
    sqlite3_stmt* s = NULL;
    if (sqlite3_prepare_v2(db, "SELECT meter, start, litres, total, gap FROM hours ORDER BY meter, start", -1, &s,
                           NULL) != SQLITE_OK) {
        printf("rows error %s\n", sqlite3_errmsg(db));
    } else {
        while (sqlite3_step(s) == SQLITE_ROW)
            printf("row %d %lld %.17g %.17g %d\n", sqlite3_column_int(s, 0), (long long)sqlite3_column_int64(s, 1),
                   sqlite3_column_double(s, 2), sqlite3_column_double(s, 3), sqlite3_column_int(s, 4));
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return 0;
}
