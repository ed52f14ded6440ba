// The texts of the message catalogue, one MessageTable per message of the
// catalogue file orvalo.msg, in its order. All of it is constant data.
//
// Each message is written once per language; make_table() lays the texts out
// in the 41 slots: slots of a Spanish locale repeat the Spanish text, slots of
// an English one the English text. The second Spanish variant (slots 6 and
// 24, Spanish outside Spain) repeats the Spanish text unless a message gives
// it a text of its own.
#include <algorithm>
#include <string_view>

#include "platform/message_catalog.h"

namespace orv::plat {
namespace {

// Builds the constant data behind the message lookups. The texts of a message are written once as
// a Translations; make_table() spreads the pointers over the slots, and the resulting MessageTable
// is paired with its id in kMessages. all_messages() hands that array to message_table(), which
// searches it by id; the reader then takes texts[slot] and skips prefix_length bytes. Two
// static_asserts run the checks at the end over the entries, so a malformed prefix or a repeated
// id stops the build instead of surfacing in a lookup. Nothing here changes at run time, so no
// call has to come before another.
constexpr const char* kCatalogueFile = "orvalo.msg";

// The texts of one message, each with its "<id>" prefix.
struct Translations {
    // Fills slots 0, 7, 14 to 17 and 19 to 23, and also 6 and 24 when es_variant is null, so one
    // edit here can change 13 of the 41 slots. Designated initialisers must follow the order of
    // these fields, so moving a field means reordering it in the messages too.
    const char* es;
    // Fills 14 slots: 8, 25 to 30, 32, 34 to 38 and 40. Slot 8 is also where slot_for_locale()
    // sends a language it does not know, so this is the text a user with an unsupported locale
    // reads. Its conversions are the reference for the arguments that callers pass to
    // message_format().
    const char* en;
    const char* fr;
    // Slot 2, which slot_for_locale() picks only when the country is BR, as in "pt_BR" or "pt-br".
    const char* pt_br;
    // Slot 3, the choice for Portuguese with a country other than BR or with none: a bare "pt"
    // ends here, not in the Brazilian text.
    const char* pt_pt;
    const char* ca;
    const char* it;
    const char* gl;
    const char* bg;
    const char* ro;
    // One text serves the language whatever the country: "zh_CN" and "zh_TW" both map to slot 12,
    // because slot_for_locale() looks at the country only for Spanish and Portuguese.
    const char* zh;
    const char* de;
    const char* ru;
    const char* pl;
    const char* tr;
    const char* ja;
    // May be left out, unlike the fields above. An omitted pointer is null in either case, but
    // make_table() replaces a null here, while a null in another field goes into its slot and
    // makes starts_with_id() return false, which fails the build. A text given here needs the
    // "<id>" prefix as well, since it is checked through slots 6 and 24.
    const char* es_variant = nullptr;  // null: the Spanish text
};

// Copies pointers, not characters. The texts are string literals, which live as long as the
// program, so the table stays valid after the temporary Translations passed as t is gone. Being
// constexpr, it lets the tables below be constants that the static_asserts can read. line is
// stored as given and no check covers it, whereas prefix_length is compared with the id later.
constexpr MessageTable make_table(uint32_t line, uint32_t prefix_length, const Translations& t) {
    const char* es = t.es;
    // The fallback is settled before the array is filled, so slots 6 and 24 get the same pointer.
    // For 94779 that is the variant text; for a message without one it is t.es, and a reader of
    // the table need not know which case applied.
    const char* ev = t.es_variant != nullptr ? t.es_variant : t.es;
    const char* en = t.en;
    // Values are matched to the members of MessageTable by position. In the inner list the
    // position is the slot number, and it must agree with the slot constants and
    // kLanguageSlotsByCode in message_catalog.cpp. Swapping two rows still builds, since both
    // texts carry the same prefix, but users would then read the wrong language. A missing row
    // moves the later ones up and leaves a null in slot 40, which the build checks reject; a row
    // too many does not compile.
    return MessageTable{
        kCatalogueFile,
        line,
        prefix_length,
        {
            es,       // 0 Spanish
            t.fr,     // 1 French
            t.pt_br,  // 2 Portuguese (Brazil)
            t.pt_pt,  // 3 Portuguese (Portugal)
            t.ca,     // 4 Catalan
            t.it,     // 5 Italian
            ev,       // 6 Spanish, second variant
            es,       // 7 Spanish
            en,       // 8 English
            t.gl,     // 9 Galician
            t.bg,     // 10 Bulgarian
            t.ro,     // 11 Romanian
            t.zh,     // 12 Chinese
            t.de,     // 13 German
            es,       // 14 Spanish
            es,       // 15 Spanish
            es,       // 16 Spanish
            es,       // 17 Spanish
            t.ru,     // 18 Russian
            es,       // 19 Spanish
            es,       // 20 Spanish
            es,       // 21 Spanish
            es,       // 22 Spanish
            es,       // 23 Spanish
            ev,       // 24 Spanish, second variant
            en,       // 25 English
            en,       // 26 English
            en,       // 27 English
            en,       // 28 English
            en,       // 29 English
            en,       // 30 English
            t.pl,     // 31 Polish
            en,       // 32 English
            t.tr,     // 33 Turkish
            en,       // 34 English
            en,       // 35 English
            en,       // 36 English
            en,       // 37 English
            en,       // 38 English
            t.ja,     // 39 Japanese
            en,       // 40 English
        },
        nullptr,
    };
}

// The second argument is the length of "<94777>": five digits and two brackets make 7. With slot 8
// in use, message_text(94777) drops those 7 bytes and returns "You have no write permissions". The
// result is a view into the literal, so nothing is allocated and it outlives the call.
constexpr MessageTable k94777 =
    make_table(4, 7,
               {
                   .es = "<94777>No se puede acceder en modo escritura",
                   .en = "<94777>You have no write permissions",
                   .fr = "<94777>Vous n'avez pas les droits d'écriture",
                   .pt_br = "<94777>Você não tem permissão de gravação",
                   .pt_pt = "<94777>Não tem permissões de escrita",
                   .ca = "<94777>No teniu permisos d'escriptura",
                   .it = "<94777>Non si dispone dei permessi di scrittura",
                   .gl = "<94777>Non ten permisos de escritura",
                   .bg = "<94777>Нямате права за запис",
                   .ro = "<94777>Nu aveți permisiuni de scriere",
                   .zh = "<94777>您没有写入权限",
                   .de = "<94777>Sie haben keine Schreibberechtigung",
                   .ru = "<94777>У вас нет прав на запись",
                   .pl = "<94777>Nie masz uprawnień do zapisu",
                   .tr = "<94777>Yazma izniniz yok",
                   .ja = "<94777>書き込み権限がありません",
               });

// The two Portuguese texts are the same here, yet both have to be written. Only es_variant has a
// fallback; leaving out .pt_pt would put a null in slot 3 and stop the build.
constexpr MessageTable k94778 =
    make_table(42, 7,
               {
                   .es = "<94778>No se puede bloquear para leer",
                   .en = "<94778>Cannot be locked for reading",
                   .fr = "<94778>Impossible de verrouiller en lecture",
                   .pt_br = "<94778>Não é possível bloquear para leitura",
                   .pt_pt = "<94778>Não é possível bloquear para leitura",
                   .ca = "<94778>No es pot bloquejar per a la lectura",
                   .it = "<94778>Impossibile bloccare in lettura",
                   .gl = "<94778>Non se pode bloquear para lectura",
                   .bg = "<94778>Не може да се заключи за четене",
                   .ro = "<94778>Nu se poate bloca pentru citire",
                   .zh = "<94778>无法锁定以进行读取",
                   .de = "<94778>Kann nicht zum Lesen gesperrt werden",
                   .ru = "<94778>Не удаётся заблокировать для чтения",
                   .pl = "<94778>Nie można zablokować do odczytu",
                   .tr = "<94778>Okuma için kilitlenemiyor",
                   .ja = "<94778>読み取り用にロックできません",
               });

// Gives the second Spanish variant a wording of its own. A locale of "es_MX" leads to slot 6 and
// "Salvando base de datos", while "es_ES" or plain "es" leads to slot 0 and "Guardando base de
// datos".
constexpr MessageTable k94779 = make_table(80, 7,
                                           {
                                               .es = "<94779>Guardando base de datos",
                                               .en = "<94779>Saving database",
                                               .fr = "<94779>Enregistrement de la base de données",
                                               .pt_br = "<94779>Salvando banco de dados",
                                               .pt_pt = "<94779>A guardar a base de dados",
                                               .ca = "<94779>S'està desant la base de dades",
                                               .it = "<94779>Salvataggio del database",
                                               .gl = "<94779>Gardando a base de datos",
                                               .bg = "<94779>Записване на базата данни",
                                               .ro = "<94779>Se salvează baza de date",
                                               .zh = "<94779>正在保存数据库",
                                               .de = "<94779>Datenbank wird gespeichert",
                                               .ru = "<94779>Сохранение базы данных",
                                               .pl = "<94779>Zapisywanie bazy danych",
                                               .tr = "<94779>Veritabanı kaydediliyor",
                                               .ja = "<94779>データベースを保存しています",
                                               .es_variant = "<94779>Salvando base de datos",
                                           });

// A printf format with one %s, so message_format() needs exactly one C string after the id; a
// std::string has to be passed through c_str(). The build checks look at the prefix and not at
// conversions, so an edit must keep one %s in each language. MessageCatalog_text() does no
// formatting and returns the text with the %s still in it.
constexpr MessageTable k94780 =
    make_table(118, 7,
               {
                   .es = "<94780>Iniciada copia de seguridad de %s",
                   .en = "<94780>Backup copy of %s initiated",
                   .fr = "<94780>Copie de sauvegarde de %s lancée",
                   .pt_br = "<94780>Backup de %s iniciado",
                   .pt_pt = "<94780>Cópia de segurança de %s iniciada",
                   .ca = "<94780>S'ha iniciat la còpia de seguretat de %s",
                   .it = "<94780>Copia di backup di %s avviata",
                   .gl = "<94780>Iniciada a copia de seguranza de %s",
                   .bg = "<94780>Започна създаването на резервно копие на %s",
                   .ro = "<94780>S-a inițiat copia de rezervă pentru %s",
                   .zh = "<94780>已开始备份 %s",
                   .de = "<94780>Sicherungskopie von %s gestartet",
                   .ru = "<94780>Начато резервное копирование %s",
                   .pl = "<94780>Rozpoczęto tworzenie kopii zapasowej %s",
                   .tr = "<94780>%s için yedekleme başlatıldı",
                   .ja = "<94780>%s のバックアップを開始しました",
               });

// The id breaks the run of its neighbours because the order follows the catalogue lines: 156 lies
// between 118 and 194. That is harmless for lookups, since message_table() compares ids one by one
// and does not rely on them being sorted.
constexpr MessageTable k32631 = make_table(156, 7,
                                           {
                                               .es = "<32631>Guardando %s",
                                               .en = "<32631>Saving %s",
                                               .fr = "<32631>Enregistrement de %s",
                                               .pt_br = "<32631>Salvando %s",
                                               .pt_pt = "<32631>A guardar %s",
                                               .ca = "<32631>S'està desant %s",
                                               .it = "<32631>Salvataggio di %s",
                                               .gl = "<32631>Gardando %s",
                                               .bg = "<32631>Записване на %s",
                                               .ro = "<32631>Se salvează %s",
                                               .zh = "<32631>正在保存 %s",
                                               .de = "<32631>%s wird gespeichert",
                                               .ru = "<32631>Сохранение %s",
                                               .pl = "<32631>Zapisywanie %s",
                                               .tr = "<32631>%s kaydediliyor",
                                               .ja = "<32631>%s を保存しています",
                                           });

// The name falls in a different place from language to language: last in English, in the middle in
// German, first in Turkish. With a single conversion the word order is free. A message with two
// arguments would have to keep them in the English order, because printf takes its arguments from
// left to right.
constexpr MessageTable k94782 =
    make_table(194, 7,
               {
                   .es = "<94782>Eliminando copia de seguridad de %s",
                   .en = "<94782>Deleting backup copy %s",
                   .fr = "<94782>Suppression de la copie de sauvegarde %s",
                   .pt_br = "<94782>Excluindo o backup %s",
                   .pt_pt = "<94782>A eliminar a cópia de segurança %s",
                   .ca = "<94782>S'està suprimint la còpia de seguretat %s",
                   .it = "<94782>Eliminazione della copia di backup %s",
                   .gl = "<94782>Eliminando a copia de seguranza %s",
                   .bg = "<94782>Изтриване на резервното копие %s",
                   .ro = "<94782>Se șterge copia de rezervă %s",
                   .zh = "<94782>正在删除备份 %s",
                   .de = "<94782>Sicherungskopie %s wird gelöscht",
                   .ru = "<94782>Удаление резервной копии %s",
                   .pl = "<94782>Usuwanie kopii zapasowej %s",
                   .tr = "<94782>%s yedek kopyası siliniyor",
                   .ja = "<94782>バックアップ %s を削除しています",
               });

constexpr MessageTable k94783 =
    make_table(232, 7,
               {
                   .es = "<94783>No se han guardado los datos modificados",
                   .en = "<94783>The modified data has not been saved",
                   .fr = "<94783>Les données modifiées n'ont pas été enregistrées",
                   .pt_br = "<94783>Os dados modificados não foram salvos",
                   .pt_pt = "<94783>Os dados modificados não foram guardados",
                   .ca = "<94783>No s'han desat les dades modificades",
                   .it = "<94783>I dati modificati non sono stati salvati",
                   .gl = "<94783>Non se gardaron os datos modificados",
                   .bg = "<94783>Променените данни не са записани",
                   .ro = "<94783>Datele modificate nu au fost salvate",
                   .zh = "<94783>修改的数据尚未保存",
                   .de = "<94783>Die geänderten Daten wurden nicht gespeichert",
                   .ru = "<94783>Изменённые данные не сохранены",
                   .pl = "<94783>Zmodyfikowane dane nie zostały zapisane",
                   .tr = "<94783>Değiştirilen veriler kaydedilmedi",
                   .ja = "<94783>変更されたデータは保存されていません",
               });

// Takes an int, not a string: message_format(94784, 3) gives "Attempt 3" in slot 8. Arguments
// travel through C varargs, which convert nothing to suit the format, so a wider type such as
// size_t must be cast to int by the caller.
constexpr MessageTable k94784 = make_table(270, 7,
                                           {
                                               .es = "<94784>Intento %d",
                                               .en = "<94784>Attempt %d",
                                               .fr = "<94784>Tentative %d",
                                               .pt_br = "<94784>Tentativa %d",
                                               .pt_pt = "<94784>Tentativa %d",
                                               .ca = "<94784>Intent %d",
                                               .it = "<94784>Tentativo %d",
                                               .gl = "<94784>Intento %d",
                                               .bg = "<94784>Опит %d",
                                               .ro = "<94784>Încercarea %d",
                                               .zh = "<94784>第 %d 次尝试",
                                               .de = "<94784>Versuch %d",
                                               .ru = "<94784>Попытка %d",
                                               .pl = "<94784>Próba %d",
                                               .tr = "<94784>Deneme %d",
                                               .ja = "<94784>%d 回目の試行",
                                           });

constexpr MessageTable k94785 =
    make_table(308, 7,
               {
                   .es = "<94785>Esperando bloqueo lectura",
                   .en = "<94785>Waiting for read lock",
                   .fr = "<94785>En attente du verrou de lecture",
                   .pt_br = "<94785>Aguardando bloqueio de leitura",
                   .pt_pt = "<94785>A aguardar o bloqueio de leitura",
                   .ca = "<94785>S'està esperant el bloqueig de lectura",
                   .it = "<94785>In attesa del blocco in lettura",
                   .gl = "<94785>Agardando o bloqueo de lectura",
                   .bg = "<94785>Изчакване на заключване за четене",
                   .ro = "<94785>Se așteaptă blocarea pentru citire",
                   .zh = "<94785>正在等待读锁",
                   .de = "<94785>Warten auf Lesesperre",
                   .ru = "<94785>Ожидание блокировки для чтения",
                   .pl = "<94785>Oczekiwanie na blokadę odczytu",
                   .tr = "<94785>Okuma kilidi bekleniyor",
                   .ja = "<94785>読み取りロックを待機しています",
               });

constexpr MessageTable k94786 =
    make_table(346, 7,
               {
                   .es = "<94786>Intentando bloquear para lectura",
                   .en = "<94786>Attempting to acquire read lock",
                   .fr = "<94786>Tentative d'obtention du verrou de lecture",
                   .pt_br = "<94786>Tentando obter bloqueio de leitura",
                   .pt_pt = "<94786>A tentar obter o bloqueio de leitura",
                   .ca = "<94786>S'està intentant obtenir el bloqueig de lectura",
                   .it = "<94786>Tentativo di acquisire il blocco in lettura",
                   .gl = "<94786>Tentando obter o bloqueo de lectura",
                   .bg = "<94786>Опит за заключване за четене",
                   .ro = "<94786>Se încearcă obținerea blocării pentru citire",
                   .zh = "<94786>正在尝试获取读锁",
                   .de = "<94786>Lesesperre wird angefordert",
                   .ru = "<94786>Попытка получить блокировку для чтения",
                   .pl = "<94786>Próba uzyskania blokady odczytu",
                   .tr = "<94786>Okuma kilidi alınmaya çalışılıyor",
                   .ja = "<94786>読み取りロックを取得しようとしています",
               });

// Adjacent literals are joined with nothing between them, so the space that ends a piece is the
// only gap between two words; dropping it would run them together. The Japanese text is cut in the
// middle of a word and rightly has no space there. The "<id>" prefix belongs to the first piece
// alone, and the joined text contains no line break.
constexpr MessageTable k94787 = make_table(
    384, 7,
    {
        .es = "<94787>El programa se interrumpió mientras se grababa la base de datos, pero "
              "existe una copia de seguridad. No se puede recuperar una copia de seguridad en "
              "modo solo lectura.",
        .en = "<94787>There was a program interruption while the database was being saved, "
              "however a backup copy exists. It is not possible to recover the backup in "
              "read-only mode.",
        .fr = "<94787>Le programme a été interrompu pendant l'enregistrement de la base de "
              "données, mais une copie de sauvegarde existe. Il est impossible de restaurer la "
              "copie de sauvegarde en mode lecture seule.",
        .pt_br = "<94787>O programa foi interrompido enquanto o banco de dados estava sendo "
                 "salvo, mas existe um backup. Não é possível recuperar o backup no modo "
                 "somente leitura.",
        .pt_pt = "<94787>O programa foi interrompido enquanto a base de dados estava a ser "
                 "guardada, mas existe uma cópia de segurança. Não é possível recuperar a cópia "
                 "de segurança em modo só de leitura.",
        .ca = "<94787>El programa es va interrompre mentre es desava la base de dades, però hi "
              "ha una còpia de seguretat. No es pot recuperar la còpia de seguretat en mode "
              "només de lectura.",
        .it = "<94787>Il programma è stato interrotto durante il salvataggio del database, ma "
              "esiste una copia di backup. Non è possibile ripristinare la copia di backup in "
              "modalità di sola lettura.",
        .gl = "<94787>O programa interrompeuse mentres se gardaba a base de datos, pero existe "
              "unha copia de seguranza. Non se pode recuperar a copia de seguranza en modo só "
              "lectura.",
        .bg = "<94787>Програмата беше прекъсната по време на записването на базата данни, но "
              "съществува резервно копие. Резервното копие не може да бъде възстановено в режим "
              "само за четене.",
        .ro = "<94787>Programul a fost întrerupt în timpul salvării bazei de date, dar există o "
              "copie de rezervă. Copia de rezervă nu poate fi recuperată în modul doar citire.",
        .zh = "<94787>保存数据库时程序被中断，但存在备份副本。在只读模式下无法恢复备份。",
        .de = "<94787>Das Programm wurde beim Speichern der Datenbank unterbrochen, es ist "
              "jedoch eine Sicherungskopie vorhanden. Im schreibgeschützten Modus kann die "
              "Sicherungskopie nicht wiederhergestellt werden.",
        .ru = "<94787>Работа программы была прервана во время сохранения базы данных, однако "
              "существует резервная копия. В режиме только для чтения восстановить резервную "
              "копию невозможно.",
        .pl = "<94787>Program został przerwany podczas zapisywania bazy danych, ale istnieje "
              "kopia zapasowa. Nie można odzyskać kopii zapasowej w trybie tylko do odczytu.",
        .tr = "<94787>Veritabanı kaydedilirken program kesintiye uğradı, ancak bir yedek kopya "
              "mevcut. Salt okunur modda yedek kopya geri yüklenemez.",
        .ja = "<94787>データベースの保存中にプログラムが中断されましたが、バックアップが存在し"
              "ます。読み取り専用モードではバックアップを復元できません。",
    });

constexpr MessageTable k94788 = make_table(454, 7,
                                           {
                                               .es = "<94788>Compactando base de datos",
                                               .en = "<94788>Compressing database",
                                               .fr = "<94788>Compactage de la base de données",
                                               .pt_br = "<94788>Compactando banco de dados",
                                               .pt_pt = "<94788>A compactar a base de dados",
                                               .ca = "<94788>S'està compactant la base de dades",
                                               .it = "<94788>Compattazione del database",
                                               .gl = "<94788>Compactando a base de datos",
                                               .bg = "<94788>Уплътняване на базата данни",
                                               .ro = "<94788>Se compactează baza de date",
                                               .zh = "<94788>正在压缩数据库",
                                               .de = "<94788>Datenbank wird komprimiert",
                                               .ru = "<94788>Сжатие базы данных",
                                               .pl = "<94788>Kompaktowanie bazy danych",
                                               .tr = "<94788>Veritabanı sıkıştırılıyor",
                                               .ja = "<94788>データベースを最適化しています",
                                           });

constexpr MessageTable k94789 = make_table(492, 7,
                                           {
                                               .es = "<94789>Grabando índices",
                                               .en = "<94789>Saving indexes",
                                               .fr = "<94789>Enregistrement des index",
                                               .pt_br = "<94789>Salvando índices",
                                               .pt_pt = "<94789>A guardar os índices",
                                               .ca = "<94789>S'estan desant els índexs",
                                               .it = "<94789>Salvataggio degli indici",
                                               .gl = "<94789>Gardando os índices",
                                               .bg = "<94789>Записване на индексите",
                                               .ro = "<94789>Se salvează indecșii",
                                               .zh = "<94789>正在保存索引",
                                               .de = "<94789>Indizes werden gespeichert",
                                               .ru = "<94789>Сохранение индексов",
                                               .pl = "<94789>Zapisywanie indeksów",
                                               .tr = "<94789>Dizinler kaydediliyor",
                                               .ja = "<94789>インデックスを保存しています",
                                           });

// A six-digit id, so the prefix is 8 bytes, "<139467>". Copying the 7 of the neighbouring tables
// would leave a stray '>' at the start of the displayed text; starts_with_id() prevents that by
// requiring 6 + 2 bytes for this id.
constexpr MessageTable k139467 = make_table(530, 8,
                                            {
                                                .es = "<139467>Grabando datos",
                                                .en = "<139467>Saving data",
                                                .fr = "<139467>Enregistrement des données",
                                                .pt_br = "<139467>Salvando dados",
                                                .pt_pt = "<139467>A guardar os dados",
                                                .ca = "<139467>S'estan desant les dades",
                                                .it = "<139467>Salvataggio dei dati",
                                                .gl = "<139467>Gardando os datos",
                                                .bg = "<139467>Записване на данните",
                                                .ro = "<139467>Se salvează datele",
                                                .zh = "<139467>正在保存数据",
                                                .de = "<139467>Daten werden gespeichert",
                                                .ru = "<139467>Сохранение данных",
                                                .pl = "<139467>Zapisywanie danych",
                                                .tr = "<139467>Veriler kaydediliyor",
                                                .ja = "<139467>データを保存しています",
                                            });

// Ids have gaps: neither 94790 nor 94781 is in the catalogue. For such an id message_table()
// returns null; MessageCatalog_text() passes that null on to its caller, while message_text()
// treats it as a fatal error.
constexpr MessageTable k94791 = make_table(568, 7,
                                           {
                                               .es = "<94791>Obtención de claves",
                                               .en = "<94791>Obtaining keys",
                                               .fr = "<94791>Obtention des clés",
                                               .pt_br = "<94791>Obtendo chaves",
                                               .pt_pt = "<94791>A obter as chaves",
                                               .ca = "<94791>S'estan obtenint les claus",
                                               .it = "<94791>Recupero delle chiavi",
                                               .gl = "<94791>Obtendo as chaves",
                                               .bg = "<94791>Извличане на ключовете",
                                               .ro = "<94791>Se obțin cheile",
                                               .zh = "<94791>正在获取键",
                                               .de = "<94791>Schlüssel werden ermittelt",
                                               .ru = "<94791>Получение ключей",
                                               .pl = "<94791>Pobieranie kluczy",
                                               .tr = "<94791>Anahtarlar alınıyor",
                                               .ja = "<94791>キーを取得しています",
                                           });

constexpr MessageTable k94792 = make_table(604, 7,
                                           {
                                               .es = "<94792>Lectura y análisis de datos",
                                               .en = "<94792>Reading and data analysis",
                                               .fr = "<94792>Lecture et analyse des données",
                                               .pt_br = "<94792>Leitura e análise de dados",
                                               .pt_pt = "<94792>Leitura e análise dos dados",
                                               .ca = "<94792>Lectura i anàlisi de dades",
                                               .it = "<94792>Lettura e analisi dei dati",
                                               .gl = "<94792>Lectura e análise de datos",
                                               .bg = "<94792>Четене и анализ на данните",
                                               .ro = "<94792>Citirea și analiza datelor",
                                               .zh = "<94792>读取并分析数据",
                                               .de = "<94792>Lesen und Analyse der Daten",
                                               .ru = "<94792>Чтение и анализ данных",
                                               .pl = "<94792>Odczyt i analiza danych",
                                               .tr = "<94792>Verilerin okunması ve analizi",
                                               .ja = "<94792>データの読み取りと分析",
                                           });

// prefix_length counts bytes, not characters. The prefix is plain ASCII, so skipping 7 bytes lands
// exactly on the first letter even where that letter takes several bytes, as in the Bulgarian,
// Russian, Chinese and Japanese texts.
constexpr MessageTable k94793 =
    make_table(640, 7,
               {
                   .es = "<94793>Lectura y análisis de relaciones entre claves",
                   .en = "<94793>Reading and analysis of connection between keys",
                   .fr = "<94793>Lecture et analyse des relations entre les clés",
                   .pt_br = "<94793>Leitura e análise das relações entre chaves",
                   .pt_pt = "<94793>Leitura e análise das relações entre chaves",
                   .ca = "<94793>Lectura i anàlisi de les relacions entre claus",
                   .it = "<94793>Lettura e analisi delle relazioni tra le chiavi",
                   .gl = "<94793>Lectura e análise das relacións entre chaves",
                   .bg = "<94793>Четене и анализ на връзките между ключовете",
                   .ro = "<94793>Citirea și analiza relațiilor dintre chei",
                   .zh = "<94793>读取并分析键之间的关系",
                   .de = "<94793>Lesen und Analyse der Beziehungen zwischen Schlüsseln",
                   .ru = "<94793>Чтение и анализ связей между ключами",
                   .pl = "<94793>Odczyt i analiza powiązań między kluczami",
                   .tr = "<94793>Anahtarlar arasındaki ilişkilerin okunması ve analizi",
                   .ja = "<94793>キー間の関係の読み取りと分析",
               });

constexpr MessageTable k94794 = make_table(
    677, 7,
    {
        .es = "<94794>Eliminada la clave '%s' que contenía datos erróneos.",
        .en = "<94794>Key '%s' deleted due to containing incorrect data.",
        .fr = "<94794>Clé «\u00a0%s\u00a0» supprimée car elle contenait des données incorrectes.",
        .pt_br = "<94794>Chave '%s' excluída por conter dados incorretos.",
        .pt_pt = "<94794>Chave '%s' eliminada por conter dados incorretos.",
        .ca = "<94794>S'ha suprimit la clau «%s» perquè contenia dades incorrectes.",
        .it = "<94794>Chiave '%s' eliminata perché conteneva dati non validi.",
        .gl = "<94794>Eliminouse a chave '%s' porque contiña datos erróneos.",
        .bg = "<94794>Ключът „%s“ е изтрит, защото съдържа неправилни данни.",
        .ro = "<94794>Cheia „%s” a fost ștearsă deoarece conținea date incorecte.",
        .zh = "<94794>键“%s”包含错误数据，已被删除。",
        .de = "<94794>Schlüssel „%s“ wurde gelöscht, da er fehlerhafte Daten enthielt.",
        .ru = "<94794>Ключ «%s» удалён, так как содержал некорректные данные.",
        .pl = "<94794>Klucz „%s” został usunięty, ponieważ zawierał nieprawidłowe dane.",
        .tr = "<94794>'%s' anahtarı hatalı veri içerdiği için silindi.",
        .ja = "<94794>不正なデータが含まれていたため、キー「%s」を削除しました。",
    });

// The quoted key stands apart from the grammar around it: in Turkish, for instance, the ending is
// attached to the word for key and not to the %s, so any key name fits. Keep that when rewording,
// because the argument is inserted unchanged in every language.
constexpr MessageTable k94795 =
    make_table(714, 7,
               {
                   .es = "<94795>Se eliminan las relaciones de la clave '%s'.",
                   .en = "<94795>Connections of key '%s' deleted.",
                   .fr = "<94795>Relations de la clé «\u00a0%s\u00a0» supprimées.",
                   .pt_br = "<94795>Relações da chave '%s' excluídas.",
                   .pt_pt = "<94795>Relações da chave '%s' eliminadas.",
                   .ca = "<94795>S'han suprimit les relacions de la clau «%s».",
                   .it = "<94795>Relazioni della chiave '%s' eliminate.",
                   .gl = "<94795>Elimínanse as relacións da chave '%s'.",
                   .bg = "<94795>Връзките на ключа „%s“ са изтрити.",
                   .ro = "<94795>Relațiile cheii „%s” au fost șterse.",
                   .zh = "<94795>已删除键“%s”的关系。",
                   .de = "<94795>Beziehungen des Schlüssels „%s“ wurden gelöscht.",
                   .ru = "<94795>Связи ключа «%s» удалены.",
                   .pl = "<94795>Usunięto powiązania klucza „%s”.",
                   .tr = "<94795>'%s' anahtarının ilişkileri silindi.",
                   .ja = "<94795>キー「%s」の関係を削除しました。",
               });

// A new message needs both its table and an entry here. A table without an entry is never found by
// message_table() and is not covered by the build checks, which walk this array. An id paired with
// the wrong table is caught: {94778, &k94777} would fail, since the texts of that table start with
// "<94777>".
constexpr MessageEntry kMessages[] = {
    {94777, &k94777}, {94778, &k94778}, {94779, &k94779}, {94780, &k94780},   {32631, &k32631},
    {94782, &k94782}, {94783, &k94783}, {94784, &k94784}, {94785, &k94785},   {94786, &k94786},
    {94787, &k94787}, {94788, &k94788}, {94789, &k94789}, {139467, &k139467}, {94791, &k94791},
    {94792, &k94792}, {94793, &k94793}, {94794, &k94794}, {94795, &k94795},
};

// Build-time checks of the data, so that a slip in an edit of the texts
// fails the build: each text starts with "<id>" of exactly prefix_length
// bytes, the end mark is null, and ids are unique.
constexpr bool starts_with_id(const char* text, uint32_t id, uint32_t prefix_length) {
    // Has to come first, as the lines below read through text. A null arrives here when a language
    // was left out of a Translations or a slot row is missing, and returning false turns that into
    // a failed assertion.
    if (text == nullptr) return false;
    // Ten digits are enough for any uint32_t, whose largest value is 4294967295.
    char digits[10] = {};
    uint32_t count = 0;
    // Splits the id from its last digit backwards: 94777 fills digits with 7, 7, 7, 4, 9 and
    // leaves count at 5. The test stands at the end of the loop so that an id of 0 still yields
    // one digit. id is a copy, so using it up here does not affect the caller.
    do {
        digits[count++] = static_cast<char>('0' + id % 10);
        id /= 10;
    } while (id != 0);
    // The two extra bytes are the brackets: 5 digits need a prefix_length of 7, and 6 digits need
    // 8. Once text[0] is known to be '<', text[1] can be read too, since at worst it is the
    // terminating null.
    if (prefix_length != count + 2 || text[0] != '<') return false;
    // The digits were stored in reverse, so the index runs backwards: for 94777, text[1] is
    // compared with digits[4], the 9, and text[5] with digits[0], the last 7. A text that is too
    // short fails at its terminating null, which equals no digit, so the loop never reads past the
    // end.
    for (uint32_t i = 0; i < count; ++i) {
        if (text[1 + i] != digits[count - 1 - i]) return false;
    }
    // Rejects an id that merely begins with the right digits: in "<947770>" the byte at index 6 is
    // '0', not '>'. The byte exists because the digits before it have all matched.
    return text[count + 1] == '>';
}

// Checks one entry across its 41 slots, including those that make_table() filled with repeated
// Spanish or English texts. It does not look at line, at the conversions in a text, or at whether
// a text is in the language of its slot; those remain up to whoever edits the tables.
constexpr bool well_formed(const MessageEntry& m) {
    const MessageTable& t = *m.table;
    // Wrapping file in a string_view makes this a comparison of characters; two bare const char*
    // would be compared as addresses.
    if (std::string_view(t.file) != kCatalogueFile || t.end != nullptr) return false;
    return std::all_of(std::begin(t.texts), std::end(t.texts), [&](const char* text) {
        return starts_with_id(text, m.id, t.prefix_length);
    });
}

// Uniqueness matters because message_table() stops at the first match: a second entry with the
// same id could never be reached, and its texts would silently go unused.
constexpr bool ids_unique() {
    for (const MessageEntry& a : kMessages) {
        // The count includes the entry itself, so a unique id gives exactly 1 and a repeated one 2
        // or more. Comparing every pair is quadratic, but with 19 entries that is 361 comparisons,
        // made by the compiler and not at run time.
        if (std::count_if(std::begin(kMessages), std::end(kMessages),
                          [&](const MessageEntry& b) { return b.id == a.id; }) != 1) {
            return false;
        }
    }
    return true;
}

// Evaluated by the compiler, which works because the tables and the array are constexpr and
// std::all_of is constexpr from C++20 on. When it fails, look for a missing language, a mistyped
// "<id>" or a wrong prefix_length in the message edited last.
static_assert(std::all_of(std::begin(kMessages), std::end(kMessages), well_formed));
// Kept apart from the check above so that the compiler's error tells a repeated id from a
// malformed text.
static_assert(ids_unique());

}  // namespace

// The span takes its length from the array type, so a new entry in kMessages is picked up without
// a count to update. The array has static storage, so the span and the table pointers in it stay
// valid for the whole run. This is the one function here with external linkage;
// message_catalog.cpp reaches the tables through it.
std::span<const MessageEntry> all_messages() { return kMessages; }

}  // namespace orv::plat
