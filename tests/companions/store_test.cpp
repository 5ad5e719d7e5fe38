/*
 * Exercises the companions store against real SQLite files in temporary folders: creation,
 * migration, seeding of the initial companion, reading, saving, and use by several connections and
 * threads. The store is given no path; it works on the data folder of the TempAppDirs in force, so
 * a nested one redirects it until its scope ends. Listing and loading open the file and bring its
 * schema up to date first, and a listing adds quon when it is missing, so lists hold one row more
 * than the test wrote. Raw rows go in through lend or a separate Db, past the save code.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "app/companions/companion_json.h"
#include "tests/support/temp_dir.h"

namespace qv::companions {
namespace {

std::filesystem::path db_file(const test::TempAppDirs& dirs) { return dirs.data() / "companions.db"; }

std::vector<std::string> columns(Db& db, const std::string& table) {
  auto st = db.prepare("SELECT name FROM pragma_table_info(?1)");
  EXPECT_TRUE(st.ok());
  st->bind(1, table);
  std::vector<std::string> out;
  while (*st->step()) out.push_back(st->text(0));
  return out;
}

// Reads the first column of the first row, so the query must yield at least one row; an empty
// result fails the expectation.
std::string scalar_text(Db& db, const std::string& sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.ok()) << sql;
  auto row = st->step();
  EXPECT_TRUE(row.ok() && *row) << sql;
  return st->text(0);
}

// An empty model leaves the provider without an entry in provider_models, rather than with an
// empty one. The two tool flags differ so that a mix-up between them would show in the seeded
// companion.
CompanionSettings settings_with(std::string provider, std::string model) {
  CompanionSettings s;
  s.theme = "ember";  // the initial companion stores it as given; reading renames it
  s.chat_provider = provider;
  if (!model.empty()) s.provider_models[provider] = model;
  s.computer_use = true;
  s.coding_tools = false;
  return s;
}

// A raw row insert, as an older version or another writer left it.
void insert_row(Db& db, const std::string& id, std::int64_t created_at, const std::string& tags = "[]") {
  // The id doubles as the name, and the columns not listed take their schema defaults. The tags
  // text goes in unchecked, which lets a test store a value the reader cannot parse. A failed
  // ASSERT here leaves only this helper, not the calling test.
  auto r = db.run(
      "INSERT INTO companions (id,name,color,theme,instructions,notes,provider,model,computer_use,coding_tools,"
      "created_at,tags) VALUES (?1,?1,'#101010','luna','','','openai','',0,0,?2,?3)",
      id, created_at, tags);
  ASSERT_TRUE(r.ok()) << r.error().message;
}

TEST(CompanionsStore, FreshFolderCreatesTheFileAndTheInitialCompanion) {
  const companions::CompanionsStore store;
  test::TempAppDirs dirs;
  // Not even the folder exists yet, so the listing below has to create it along with the file.
  ASSERT_FALSE(std::filesystem::exists(dirs.data()));
  auto list = list_companions(store, settings_with("openai", "gpt-5.5"));
  ASSERT_TRUE(list.ok()) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  const Companion& quon = list->front();
  EXPECT_EQ(quon.id, "quon");
  EXPECT_EQ(quon.name, "Quon");
  EXPECT_EQ(quon.color, "#C8D2FC");
  EXPECT_EQ(quon.theme, "nocturne");
  EXPECT_EQ(quon.provider, "openai");
  EXPECT_EQ(quon.model, "gpt-5.5");
  EXPECT_TRUE(quon.computer_use);
  EXPECT_FALSE(quon.coding_tools);
  EXPECT_TRUE(quon.mcp_tools);
  EXPECT_EQ(quon.instructions, "");
  EXPECT_EQ(quon.avatar, "");
  EXPECT_TRUE(std::filesystem::exists(db_file(dirs)));
}

TEST(CompanionsStore, InitialCompanionWithoutAModelForTheProvider) {
  const companions::CompanionsStore store;
  test::TempAppDirs dirs;
  auto s = settings_with("anthropic", "");
  // A model is known, but for another provider: it must not be taken over for anthropic, whose
  // model stays empty. Loading quon directly also shows that seeding does not depend on a listing.
  s.provider_models["openai"] = "gpt-5.5";
  auto quon = load_companion(store, "quon", s);
  ASSERT_TRUE(quon.ok()) << quon.error().message;
  EXPECT_EQ(quon->provider, "anthropic");
  EXPECT_EQ(quon->model, "");
}

TEST(CompanionsStore, SchemaOfANewFile) {
  const companions::CompanionsStore store;
  test::TempAppDirs dirs;
  auto db = store.lend();
  ASSERT_TRUE(db.ok()) << db.error().message;
  EXPECT_EQ(columns(*db, "companions"),
            (std::vector<std::string>{"id", "name", "color", "expression", "skin", "shape", "theme", "instructions",
                                      "notes", "provider", "model", "computer_use", "coding_tools", "mcp_tools",
                                      "created_at", "voice", "effort", "connector_ids", "tags", "finish", "avatar"}));
  EXPECT_EQ(columns(*db, "exchanges"),
            (std::vector<std::string>{"id", "origin_id", "target_id", "origin_provider", "prompt", "status",
                                      "created_at", "origin_session_id"}));
  EXPECT_EQ(columns(*db, "exchange_turns"),
            (std::vector<std::string>{"exchange_id", "step", "speaker_id", "text", "meta"}));
  EXPECT_EQ(scalar_text(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar_text(*db, "PRAGMA synchronous"), "2");  // FULL
  // Opening again changes nothing and fails nothing.
  auto again = store.lend();
  // The first handle is still held at this point, so a second lend must neither wait for its
  // return nor fail because of it.
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(columns(*again, "companions").size(), 21u);
}

TEST(CompanionsStore, ExistingFileWithoutQuonGetsItAndKeepsItsRows) {
  const companions::CompanionsStore store;
  test::TempAppDirs dirs;
  {
    auto db = store.lend();
    ASSERT_TRUE(db.ok());
    // lend sets up the tables but receives no settings, so the quon row has to come from the
    // listing below. It still sorts ahead of this row with creation time 5, although it is added
    // later.
    insert_row(*db, "companion-a", 5);
  }
  auto list = list_companions(store, settings_with("openai", ""));
  ASSERT_TRUE(list.ok()) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "quon");
  EXPECT_EQ((*list)[1].id, "companion-a");
}

TEST(CompanionsStore, StoredQuonIsNeverOverwrittenBySeeding) {
  const companions::CompanionsStore store;
  test::TempAppDirs dirs;
  ASSERT_TRUE(list_companions(store, settings_with("openai", "gpt-5.5")).ok());
  {
    // A connection of its own changes the name behind the store's back, and closes at the end of
    // the block before the store reads again.
    auto db = Db::open(db_file(dirs));
    ASSERT_TRUE(db->run("UPDATE companions SET name='My Quon' WHERE id='quon'").ok());
  }
  // These settings differ from the ones used for seeding, so writing the initial companion a
  // second time would show in the provider and model as well as in the name.
  auto quon = load_companion(store, "quon", settings_with("groq", "llama"));
  ASSERT_TRUE(quon.ok());
  EXPECT_EQ(quon->name, "My Quon");
  EXPECT_EQ(quon->provider, "openai");
  EXPECT_EQ(quon->model, "gpt-5.5");
}

TEST(CompanionsStore, OldFileIsMigrated) {
  const companions::CompanionsStore store;
  test::TempAppDirs dirs;
  // Db opens the file directly here, before the store has had a chance to make the folder.
  std::filesystem::create_directories(dirs.data());
  {
    auto db = Db::open(db_file(dirs));
    ASSERT_TRUE(db.ok());
    // The old layout has no expression, skin, shape, finish, voice, effort, tags or avatar column,
    // and carries an integrations column that must go. Its exchanges table lacks
    // origin_session_id. The values of the row are matched by position, so they have to follow the
    // column order above them.
    ASSERT_TRUE(db->exec(R"sql(
      CREATE TABLE companions (id TEXT PRIMARY KEY, name TEXT NOT NULL, color TEXT NOT NULL, theme TEXT NOT NULL,
        instructions TEXT NOT NULL, notes TEXT NOT NULL, provider TEXT NOT NULL, model TEXT NOT NULL,
        computer_use INTEGER NOT NULL, coding_tools INTEGER NOT NULL, created_at INTEGER NOT NULL,
        integrations TEXT NOT NULL DEFAULT '[]');
      INSERT INTO companions VALUES ('old','Old','#ABCDEF','ember','hi','n','openai','m',1,1,3,'["x"]');
      CREATE TABLE exchanges (id TEXT PRIMARY KEY, origin_id TEXT NOT NULL, target_id TEXT NOT NULL,
        origin_provider TEXT NOT NULL, prompt TEXT NOT NULL, status TEXT NOT NULL, created_at INTEGER NOT NULL);
    )sql").ok());
  }
  // This load is the store's first contact with the file, so the migration has to run as part of
  // it. Columns that were missing come back with their defaults, while stored values such as the
  // instructions stay.
  auto old = load_companion(store, "old", CompanionSettings{});
  ASSERT_TRUE(old.ok()) << old.error().message;
  EXPECT_EQ(old->expression, "surprised");
  EXPECT_EQ(old->skin, "quon");
  EXPECT_EQ(old->shape, "classic");
  EXPECT_EQ(old->finish, "classic");
  EXPECT_EQ(old->theme, "nocturne");
  EXPECT_TRUE(old->mcp_tools);
  EXPECT_EQ(old->voice, "");
  EXPECT_EQ(old->effort, "");
  EXPECT_TRUE(old->connector_ids.empty());
  EXPECT_TRUE(old->tags.empty());
  EXPECT_EQ(old->avatar, "");
  EXPECT_EQ(old->instructions, "hi");

  auto db = Db::open(db_file(dirs));
  auto cols = columns(*db, "companions");
  EXPECT_EQ(std::count(cols.begin(), cols.end(), "integrations"), 0);
  // Only the last column is checked, not the whole order: columns added to an existing table go to
  // its end, so a migrated file need not list them in the order of a new one.
  EXPECT_EQ(cols.back(), "avatar");
  // Read from the row itself, past the companion reader, to show that the default expression is
  // really stored and not just supplied on loading.
  EXPECT_EQ(scalar_text(*db, "SELECT expression FROM companions WHERE id='old'"), "surprised");
  auto ex = columns(*db, "exchanges");
  EXPECT_EQ(ex.back(), "origin_session_id");
}

TEST(CompanionsStore, OldExpressionsAreRenamedInTheRow) {
  const companions::CompanionsStore store;
  test::TempAppDirs dirs;
  {
    auto db = store.lend();
    ASSERT_TRUE(db.ok());
    insert_row(*db, "a", 1);
    insert_row(*db, "b", 2);
    insert_row(*db, "c", 3);
    ASSERT_TRUE(db->run("UPDATE companions SET expression='happy' WHERE id='a'").ok());
    ASSERT_TRUE(db->run("UPDATE companions SET expression='curious' WHERE id='b'").ok());
    ASSERT_TRUE(db->run("UPDATE companions SET expression='grin', skin='velli', theme='glacier' WHERE id='c'").ok());
  }
  // No listing or load has run since the updates, so lend itself must have renamed the stored
  // values: happy becomes wink and curious becomes side-eye.
  auto db = store.lend();
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(scalar_text(*db, "SELECT expression FROM companions WHERE id='a'"), "wink");
  EXPECT_EQ(scalar_text(*db, "SELECT expression FROM companions WHERE id='b'"), "side-eye");
  EXPECT_EQ(scalar_text(*db, "SELECT expression FROM companions WHERE id='c'"), "grin");
  // The row above still says grin, so this value is replaced only while reading: the loaded
  // companion has surprised, and likewise quon for the skin velli and luna for the theme glacier.
  auto c = load_companion(store, "c", CompanionSettings{});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->expression, "surprised");
  EXPECT_EQ(c->skin, "quon");
  EXPECT_EQ(c->theme, "luna");
}

TEST(CompanionsStore, ListOrderIsCreationTimeThenId) {
  const companions::CompanionsStore store;
  test::TempAppDirs dirs;
  {
    auto db = store.lend();
    ASSERT_TRUE(db.ok());
    // Both rows share creation time 7 and go in against alphabetical order, so only the tie-break
    // by id can put alpha before zeta.
    insert_row(*db, "zeta", 7);
    insert_row(*db, "alpha", 7);
    insert_row(*db, "early", 1);
  }
  auto list = list_companions(store, CompanionSettings{});
  ASSERT_TRUE(list.ok());
  std::vector<std::string> ids;
  for (const auto& c : *list) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"quon", "early", "alpha", "zeta"}));
}

TEST(CompanionsStore, UnreadableListColumnFailsListAndLoad) {
  const companions::CompanionsStore store;
  test::TempAppDirs dirs;
  {
    auto db = store.lend();
    ASSERT_TRUE(db.ok());
    // Two ways to be unreadable: text that is not JSON at all, and valid JSON whose element is a
    // number instead of a string.
    insert_row(*db, "broken", 2, "not json");
    insert_row(*db, "numbers", 3, "[1]");
  }
  auto list = list_companions(store, CompanionSettings{});
  ASSERT_FALSE(list.ok());
  // A single bad row fails the whole listing. The index is not the place of tags in the table,
  // which is 18 when counted from zero, so it cannot be worked out from the schema test.
  EXPECT_NE(list.error().message.find("index: 17"), std::string::npos) << list.error().message;
  auto numbers = load_companion(store, "numbers", CompanionSettings{});
  ASSERT_FALSE(numbers.ok());
  EXPECT_NE(numbers.error().message.find("index: 17"), std::string::npos);
  // A load reads just the row asked for, so the broken rows beside it do no harm.
  EXPECT_TRUE(load_companion(store, "quon", CompanionSettings{}).ok());
}

TEST(CompanionsStore, LoadOfAnUnknownIdSaysItNoLongerExists) {
  const companions::CompanionsStore store;
  test::TempAppDirs dirs;
  auto missing = load_companion(store, "companion-gone", CompanionSettings{});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Companion no longer exists.");
}

// Once the store is open, reading needs no write lock: another connection in the middle of a
// write holds up neither a listing nor a load, and its uncommitted row is not seen.
TEST(CompanionsStore, ReadsGoOnWhileAnotherConnectionWrites) {
  const companions::CompanionsStore store;
  using Read = std::function<Result<std::vector<std::string>>()>;
  auto ids = [](const std::vector<Companion>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.id);
    return out;
  };
  // Both reads are reduced to a list of ids, so the same checks serve for a listing and for a
  // load.
  const std::pair<const char*, Read> reads[] = {
      {"list",
       [&]() -> Result<std::vector<std::string>> {
         auto list = list_companions(store, CompanionSettings{});
         if (!list) return std::move(list).error();
         return ids(*list);
       }},
      {"load",
       [&]() -> Result<std::vector<std::string>> {
         auto one = load_companion(store, "quon", CompanionSettings{});
         if (!one) return std::move(one).error();
         return std::vector<std::string>{one->id};
       }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    test::TempAppDirs dirs;
    // The first read opens the file, sets up the schema and seeds quon. It has to come before the
    // writer starts, since those steps write and would meet its lock.
    ASSERT_TRUE(read().ok());
    // With a timeout of zero the writer fails at once if the store still holds a lock after its
    // read, instead of hiding that by waiting.
    auto writer = Db::open(db_file(dirs), DbOptions{.wal = true, .busy_timeout_ms = 0});
    ASSERT_TRUE(writer.ok());
    // IMMEDIATE takes the write lock now rather than at the first insert, so the read below surely
    // runs while it is held.
    ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE").ok());
    insert_row(*writer, "companion-pending", 5);
    auto seen = read();
    ASSERT_TRUE(seen.ok()) << seen.error().message;
    EXPECT_EQ(*seen, std::vector<std::string>{"quon"});
    ASSERT_TRUE(writer->exec("COMMIT").ok());
  }
}

// The store follows the data folder: a folder removed under it, or another folder, is
// opened afresh, with its own initial companion.
TEST(CompanionsStore, ARemovedFileOrAnotherDataFolderIsOpenedAfresh) {
  const companions::CompanionsStore store;
  test::TempAppDirs first;
  // No id is set: the save hands one back in its result. The same object can therefore be saved
  // again further down as a new companion.
  Companion extra;
  extra.name = "Extra";
  extra.color = "#123456";
  extra.theme = "luna";
  extra.provider = "anthropic";
  ASSERT_TRUE(save_companion(store, extra, CompanionSettings{}).ok());
  auto both = list_companions(store, CompanionSettings{});
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->size(), 2u);

  // The store may still hold its connection to the deleted file. It has to notice that the path is
  // gone, or it would go on listing the two old rows.
  std::filesystem::remove_all(first.data());
  auto fresh = list_companions(store, CompanionSettings{});
  ASSERT_TRUE(fresh.ok()) << fresh.error().message;
  ASSERT_EQ(fresh->size(), 1u);
  EXPECT_EQ(fresh->front().id, "quon");
  EXPECT_TRUE(std::filesystem::exists(db_file(first)));

  ASSERT_TRUE(save_companion(store, extra, CompanionSettings{}).ok());
  {
    test::TempAppDirs second;
    auto other = list_companions(store, CompanionSettings{});
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(db_file(second)));
  }
  // The second folder's scope has ended, so the first is in force again, with quon and the
  // companion saved just before the switch.
  auto back = list_companions(store, CompanionSettings{});
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->size(), 2u);
}

// The schema is set up once per file, and again whenever the file at the path is no longer
// the one set up: removed and made anew, replaced by an older file, or changed in place.
TEST(CompanionsStore, AFileNoLongerTheOneSetUpIsSetUpAgain) {
  const companions::CompanionsStore store;
  test::TempAppDirs dirs;
  const auto file = db_file(dirs);
  // In WAL mode SQLite keeps the -wal and -shm files beside the database, and leftovers must not
  // be paired with a different file put in its place. Removing one that does not exist is no
  // error.
  auto remove_files = [&] {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  };
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"removed and made anew", remove_files},
      {"replaced by an older file",
       [&] {
         // Built in the same folder so that the rename stays within one file system, and closed by
         // the inner block before it is moved.
         const auto older = dirs.data() / "older.db";
         {
           auto db = Db::open(older);
           ASSERT_TRUE(db.ok());
           ASSERT_TRUE(db->exec("CREATE TABLE companions (id TEXT PRIMARY KEY, name TEXT NOT NULL, color TEXT NOT NULL,"
                                " theme TEXT NOT NULL, instructions TEXT NOT NULL, notes TEXT NOT NULL, provider TEXT NOT"
                                " NULL, model TEXT NOT NULL, computer_use INTEGER NOT NULL, coding_tools INTEGER NOT NULL,"
                                " created_at INTEGER NOT NULL);")
                          .ok());
         }
         remove_files();
         std::filesystem::rename(older, file);
       }},
      {"a column dropped in place",
       [&] {
         // The path still leads to the same file here, so checking for a replaced file is not
         // enough; the store has to notice the changed schema too.
         auto db = Db::open(file);
         ASSERT_TRUE(db.ok());
         ASSERT_TRUE(db->exec("ALTER TABLE companions DROP COLUMN avatar;").ok());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings the file to the set-up state first, so that the next lend has to detect the change
    // and not merely do a first setup.
    ASSERT_TRUE(store.lend().ok());
    c.change();
    auto db = store.lend();
    ASSERT_TRUE(db.ok()) << db.error().message;
    const auto cols = columns(*db, "companions");
    // Exactly one: the column is back, and running the setup again has not tried to add it twice.
    // The older file had neither of the tables checked next, so they must have been created.
    EXPECT_EQ(std::count(cols.begin(), cols.end(), "avatar"), 1);
    EXPECT_FALSE(columns(*db, "rooms").empty());
    EXPECT_FALSE(columns(*db, "exchange_turns").empty());
  }
}

// Each store keeps its own connection: one never takes over or drops another's, whether
// they read two data folders or the same file.
TEST(CompanionsStore, TwoStoresShareNoConnection) {
  const companions::CompanionsStore first_store;
  const companions::CompanionsStore second_store;
  test::TempAppDirs first;
  ASSERT_TRUE(list_companions(first_store, CompanionSettings{}).ok());
  EXPECT_EQ(first_store.connected_file(), db_file(first));
  EXPECT_EQ(second_store.connected_file(), std::nullopt);
  {
    test::TempAppDirs second;
    ASSERT_TRUE(list_companions(second_store, CompanionSettings{}).ok());
    EXPECT_EQ(second_store.connected_file(), db_file(second));
    // The data folder has moved, but this store has not been used since, so it keeps its
    // connection; another store's call must not switch it.
    EXPECT_EQ(first_store.connected_file(), db_file(first));
  }

  // The same file: a change through one store is read by the other's own connection.
  Companion extra;
  extra.name = "Extra";
  extra.color = "#123456";
  extra.theme = "luna";
  extra.provider = "anthropic";
  auto saved = save_companion(first_store, extra, CompanionSettings{});
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  // This call also brings the second store back from the folder that has just gone out of scope to
  // the first one.
  auto seen = load_companion(second_store, saved->id, CompanionSettings{});
  ASSERT_TRUE(seen.ok()) << seen.error().message;
  EXPECT_EQ(second_store.connected_file(), db_file(first));
  EXPECT_EQ(first_store.connected_file(), db_file(first));
  ASSERT_TRUE(delete_companion_rows(second_store, saved->id).ok());
  EXPECT_EQ(load_companion(first_store, saved->id, CompanionSettings{}).error().message, "Companion no longer exists.");
}

TEST(CompanionsStore, ConcurrentFirstOpensAndSavesAllSucceed) {
  const companions::CompanionsStore store;
  // Each round has a new folder, so the race to create and set up the file is run four times with
  // the same store.
  for (int round = 0; round < 4; ++round) {
    test::TempAppDirs dirs;
    constexpr int kThreads = 6;
    constexpr int kSaves = 2;
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop changes it. Each thread writes
      // only its own slot of failures, so the vector needs no lock, and it is read after the
      // joins.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kSaves; ++i) {
          Companion c;
          c.name = "C" + std::to_string(t) + "-" + std::to_string(i);
          c.color = "#123456";
          c.theme = "luna";
          c.provider = "anthropic";
          auto saved = save_companion(store, c, CompanionSettings{});
          if (!saved.ok() && failures[t].empty()) failures[t] = saved.error().message;
        }
      });
    }
    for (auto& th : threads) th.join();
    for (const auto& f : failures) EXPECT_EQ(f, "");
    auto list = list_companions(store, CompanionSettings{});
    ASSERT_TRUE(list.ok()) << list.error().message;
    // Six threads with two saves each, plus quon, make 13; a lost save or a second seeding would
    // change the count.
    EXPECT_EQ(list->size(), 1u + kThreads * kSaves);
  }
}

}  // namespace
}  // namespace qv::companions
