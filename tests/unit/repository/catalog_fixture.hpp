/*
 * Supplies entry builders, a change test and a builder that assigns each entry's archive and
 * member as an incremental chain would. The builder keeps the expected read-back tree for each
 * snapshot identifier. readAll and expectTree read a snapshot back through EachEntry and compare
 * it, in path order, with that record. count runs a COUNT query on a raw database. commit needs
 * any parent to have been committed earlier by the same builder, because its tree is looked up
 * with expected.at.
 */
#pragma once
// Builds snapshots the way a backup run does (inventory, then commit) and keeps the
// tree each one is expected to read back.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "model/records.hpp"
#include "repository/catalog.hpp"
#include "repository/sqlite.hpp"
#include "unit/repository/testdir.hpp"

namespace kelmor::testutil {

using Tree = std::map<std::string, model::Entry>;

// Splits the path at the last slash: "r/d/a" gives parent "r/d" and name "a", while "r" gives
// parent "" and name "r". Source and SourceIdentity are filled so tests can see them dropped on
// read.
inline model::Entry dirEntry(const std::string& path, std::int64_t mtime = 1) {
  model::Entry e;
  e.Path = path;
  auto slash = path.rfind('/');
  e.Parent = slash == std::string::npos ? "" : path.substr(0, slash);
  e.Name = slash == std::string::npos ? path : path.substr(slash + 1);
  e.Type = model::kTypeDirectory;
  e.Mode = 0755;
  e.ModTime = mtime;
  e.UID = 1000;
  e.GID = 1000;
  e.Source = "/src/" + path;
  e.SourceIdentity = "1:" + path;
  return e;
}

// Starts from a directory entry so path fields, owner and mtime match, then sets the size and
// SHA-256 hex from content.
inline model::Entry fileEntry(const std::string& path, const std::string& content,
                              std::int64_t mtime = 1) {
  model::Entry e = dirEntry(path, mtime);
  e.Type = model::kTypeFile;
  e.Mode = 0644;
  e.Size = static_cast<std::int64_t>(content.size());
  e.Hash = base::sha256Hex(content);
  return e;
}

inline model::Entry linkEntry(const std::string& path, const std::string& target) {
  model::Entry e = dirEntry(path);
  e.Type = model::kTypeSymlink;
  e.Mode = 0777;
  e.Link = target;
  return e;
}

// Whether an incremental archive must carry the entry again.
inline bool changed(const Tree& parent, const model::Entry& e) {
  // A path absent from the parent tree is new and must be carried. Source, identity, archive and
  // member are not compared.
  auto it = parent.find(e.Path);
  if (it == parent.end()) return true;
  const auto& p = it->second;
  return p.Type != e.Type || p.Size != e.Size || p.Mode != e.Mode || p.ModTime != e.ModTime ||
         p.UID != e.UID || p.GID != e.GID || p.Link != e.Link || p.Hash != e.Hash;
}

class CatalogBuilder {
 public:
  CatalogBuilder(repository::Cataloger& c, base::Context ctx) : cat_(c), ctx_(std::move(ctx)) {}

  // Commits a snapshot of `entries`; returns its identifier. An incremental names its
  // parent; `restored` lists unchanged paths whose content is stored again.
  std::string commit(const std::vector<model::Entry>& entries, bool full, const std::string& parent,
                     const std::string& wrapper, const std::vector<std::string>& restored = {}) {
    std::string id = base::Uuid::random().toString();
    model::Snapshot s;
    s.ID = id;
    s.Version = 1;
    s.Full = full;
    s.Parent = parent;
    s.Roots = {model::Root{"/src", "root"}};
    s.Compression = "xz";
    s.Status = model::StatusRunning;
    // The pre-increment gives each snapshot a distinct, increasing creation time.
    s.Created = base::Time::fromUnixNanos(1700000000000000000 + ++counter_);
    EXPECT_TRUE(cat_.PutSnapshot(ctx_, s));
    // at throws if the parent was not committed through this builder.
    const Tree* base = parent.empty() ? nullptr : &expected.at(parent);
    Tree tree;
    std::vector<model::Entry> inv;
    for (auto e : entries) {
      bool again = std::find(restored.begin(), restored.end(), e.Path) != restored.end();
      // Full snapshots, entries without a parent tree, changed entries and restored paths get a
      // member in this snapshot's archive. The member is prefixed by wrapper when non-empty, so
      // with "w" the path "r/d/a" becomes "w/r/d/a".
      if (full || !base || changed(*base, e) || again) {
        e.Archive = id;
        e.Member = wrapper.empty() ? e.Path : wrapper + "/" + e.Path;
      } else {
        // Unchanged entries keep the archive and member their parent recorded, which may belong to
        // an older snapshot.
        e.Archive = base->at(e.Path).Archive;
        e.Member = base->at(e.Path).Member;
      }
      inv.push_back(e);
      // The expected tree drops Source, Identity and SourceIdentity, which the catalog is not
      // expected to return.
      model::Entry read = e;
      read.Source.clear();
      read.Identity.clear();
      read.SourceIdentity.clear();
      tree[e.Path] = read;
    }
    // Written in batches, as the inventory writer does.
    for (std::size_t i = 0; i < inv.size(); i += 7) {
      std::vector<model::Entry> batch(inv.begin() + static_cast<long>(i),
                                      inv.begin() + static_cast<long>(std::min(inv.size(), i + 7)));
      EXPECT_TRUE(cat_.PutEntries(ctx_, id, batch));
    }
    // Commit runs only after every entry of the snapshot has been written.
    auto st = cat_.Commit(ctx_, s, wrapper, true);
    EXPECT_TRUE(st) << st.error().message();
    // The tree is stored under the new id so later incrementals can use it as their parent.
    expected[id] = std::move(tree);
    return id;
  }

  // Maps each committed snapshot identifier to the tree it should read back.
  std::map<std::string, Tree> expected;

 private:
  // Held by reference, so the catalog must outlive the builder.
  repository::Cataloger& cat_;
  base::Context ctx_;
  std::int64_t counter_ = 0;
};

inline std::vector<model::Entry> readAll(repository::Cataloger& c, const base::Context& ctx,
                                         const std::string& snapshot) {
  std::vector<model::Entry> out;
  auto st = c.EachEntry(ctx, snapshot, [&](const model::Entry& e) -> base::Status {
    out.push_back(e);
    return base::ok();
  });
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

inline void expectTree(repository::Cataloger& c, const base::Context& ctx,
                       const std::string& snapshot, const Tree& want) {
  auto got = readAll(c, ctx, snapshot);
  std::vector<model::Entry> wantList;
  for (const auto& [p, e] : want) wantList.push_back(e);
  // EachEntry must yield entries in std::string path order, because want is built by iterating a
  // map.
  ASSERT_EQ(got.size(), wantList.size()) << "snapshot " << snapshot;
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(got[i] == wantList[i])
        << "snapshot " << snapshot << " path " << wantList[i].Path << " got archive "
        << got[i].Archive << " member " << got[i].Member << " type " << got[i].Type;
}

inline std::int64_t count(repository::Database& db, const std::string& table) {
  // The table text is appended unquoted, which allows a trailing WHERE clause.
  return *db.queryInt("SELECT COUNT(*) FROM " + table);
}

}  // namespace kelmor::testutil
