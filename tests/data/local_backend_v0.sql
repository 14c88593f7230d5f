-- SPDX-License-Identifier: GPL-3.0-or-later
-- A database as wrenfold-local-backend wrote it before its schema had versions (user_version 0):
-- ada@example.org (password "correct horse", confirmed, premium, 14 tokens on 2027-01-03, refresh
-- token dujzttTgWOVLtFQB13hEfVdjNnRBrmgTIaiap5sEv2Y) and ben@example.org ("battery staple", not confirmed yet).
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE users ( id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE COLLATE NOCASE, password_hash TEXT NOT NULL, plan TEXT NOT NULL DEFAULT 'free', confirmed INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')));
INSERT INTO users VALUES(1,'ada@example.org','$argon2id$v=19$m=65536,t=2,p=1$rifAg71MNrjHa6IqUbVB6A$pJqo8vFpPbsnxQywHQVDpbg4reVIixsPOWhr4efxs88','premium',1,1798945439);
INSERT INTO users VALUES(2,'ben@example.org','$argon2id$v=19$m=65536,t=2,p=1$ETse3HFMuoM/mzDn+28osA$L8s/jEn9IGWDjDvr92HNN1nFihhOzL8zoijYWMUn1fw','free',0,1798945439);
CREATE TABLE tokens ( hash TEXT NOT NULL, kind INTEGER NOT NULL, user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE, expires_at INTEGER NOT NULL, used_at INTEGER, PRIMARY KEY (kind, hash));
INSERT INTO tokens VALUES('d270c070dd3fdce2a8368c00039220b34a34d7d521356908368014805c1095ff',2,2,1799031839,NULL);
INSERT INTO tokens VALUES('48aa19abd52c5a00fed3103f7e8cc2c491316daddddacf78d0771a501715805b',0,1,1798949040,NULL);
INSERT INTO tokens VALUES('7dded239e77251ad747501dfcdf384e1ae64a3c9bdb9ea6a3407c7c9ea611a05',1,1,1801537440,NULL);
CREATE TABLE usage_daily ( user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE, day TEXT NOT NULL, tokens_used INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (user_id, day));
INSERT INTO usage_daily VALUES(1,'2027-01-03',14);
COMMIT;
