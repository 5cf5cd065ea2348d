# DokuWiki (Debian's package), no database: a copy of /usr/share/dokuwiki
# with its configuration and data in the run folder, installed through its
# web installer and walked through: editing, history, search, media, the
# admin screens. Sourced by apps/run.sh.

APP_SOURCE=/usr/share/dokuwiki

app_prepare() {
  local www=$APP_RUN/www
  rm -rf "$www"
  cp -aL "$APP_SOURCE" "$www"
  rm -rf "$www/conf"
  mkdir -p "$www/conf"
  cp -aL /etc/dokuwiki/. "$www/conf/"
  # A wiki not yet installed: the installer writes these.
  rm -f "$www/conf/local.php" "$www/conf/users.auth.php" "$www/conf/acl.auth.php"
  # The data folder where the installer looks for it, in the tree.
  rm -rf "$www/data"
  cp -aL /var/lib/dokuwiki/data "$www/data"
  DOCROOT=$www
  APP_UPLOADS=$www/data/media/wiki
  APP_CONF=$www/conf/users.auth.php
  APP_CONF_REL=conf/users.auth.php
  # Debian's preload points the configuration at /etc/dokuwiki; this copy
  # keeps its own.
  printf '<?php\ndefine("DOKU_CONF", "%s/conf/");\n' "$www" >"$www/inc/preload.php"
  # Settings neither the installer nor the configuration manager rewrites:
  # where the data lives, the address (Debian's nginx passes the host
  # without the port), mail on every change.
  cat >"$www/conf/local.protected.php" <<EOF
<?php
\$conf['savedir'] = '$www/data';
\$conf['baseurl'] = 'http://127.0.0.1:$PORT';
\$conf['notify'] = 'admin@example.com';
\$conf['mailfrom'] = 'wiki@example.com';
EOF
  mkdir -p "$APP_UPLOADS"
  cp "$VREX_APPS_DIR/vuln/vuln-core.php" "$www/vrex-vuln-core.php"
  cat >"$www/vrex-vuln.php" <<'EOF'
<?php
// The harness's vulnerable page, inside DokuWiki (its bootstrap runs first).
if (!defined('DOKU_INC')) define('DOKU_INC', __DIR__ . '/');
require_once DOKU_INC . 'inc/init.php';
require_once __DIR__ . '/vrex-vuln-core.php';
vrex_vuln_main();
EOF
}

doku_sectok() { grab_group 'name="sectok" value="([0-9a-f]*)"'; }

app_walk() {
  local base="http://127.0.0.1:$PORT" u=admin pw='harness-Pass-1' tok date

  step install-form 'd\[superuser\]' "$base/install.php"
  step install 'successfully|finished' "$base/install.php" --data-urlencode 'l=en' \
    --data-urlencode 'd[title]=Harness Wiki' --data-urlencode 'd[acl]=on' \
    --data-urlencode "d[superuser]=$u" --data-urlencode 'd[fullname]=Admin' \
    --data-urlencode 'd[email]=admin@example.com' --data-urlencode "d[password]=$pw" \
    --data-urlencode "d[confirm]=$pw" --data-urlencode 'd[policy]=0' \
    --data-urlencode 'd[allowreg]=on' --data-urlencode 'd[license]=cc-by-sa' \
    --data-urlencode 'submit=Save'
  step start-page 'Harness Wiki' "$base/doku.php"
  step login-form 'name="u"' "$base/doku.php?id=start&do=login"
  tok=$(doku_sectok)
  step login '' -L "$base/doku.php" --data-urlencode 'id=start' --data-urlencode 'do=login' \
    --data-urlencode "sectok=$tok" --data-urlencode "u=$u" --data-urlencode "p=$pw"
  step logged-in 'do=logout|Log Out' "$base/doku.php?id=start"

  # Editing: the editor, a save, a second save, the page, its history.
  step editor 'wiki__text' "$base/doku.php?id=harness&do=edit"
  tok=$(doku_sectok)
  date=$(grab_group 'name="date" value="([0-9]*)"')
  step save 'Hello from the harness' -L "$base/doku.php?id=harness" --data-urlencode 'id=harness' \
    --data-urlencode "sectok=$tok" --data-urlencode "date=$date" --data-urlencode 'prefix=.' \
    --data-urlencode 'suffix=' --data-urlencode 'changecheck=' --data-urlencode 'target=section' \
    --data-urlencode 'wikitext====== Harness =====
Hello from the harness. [[start]] **bold** {{wiki:dokuwiki-128.png}}' \
    --data-urlencode 'summary=first' --data-urlencode 'do[save]=Save'
  step editor-again 'wiki__text' "$base/doku.php?id=harness&do=edit"
  tok=$(doku_sectok)
  date=$(grab_group 'name="date" value="([0-9]*)"')
  step save-again 'second version' -L "$base/doku.php?id=harness" --data-urlencode 'id=harness' \
    --data-urlencode "sectok=$tok" --data-urlencode "date=$date" --data-urlencode 'prefix=.' \
    --data-urlencode 'suffix=' --data-urlencode 'changecheck=' --data-urlencode 'target=section' \
    --data-urlencode 'wikitext====== Harness =====
Hello from the harness, second version.' --data-urlencode 'summary=second' \
    --data-urlencode 'do[save]=Save'
  step preview 'Preview' "$base/doku.php?id=harness" --data-urlencode 'id=harness' \
    --data-urlencode "sectok=$tok" --data-urlencode 'wikitext=**preview** text' \
    --data-urlencode 'do[preview]=Preview'
  step show 'second version' "$base/doku.php?id=harness"
  step revisions 'harness' "$base/doku.php?id=harness&do=revisions"
  step diff 'diff' "$base/doku.php?id=harness&do=diff"
  step raw-export 'second version' "$base/doku.php?id=harness&do=export_raw"
  step xhtml-export 'second version' "$base/doku.php?id=harness&do=export_xhtml"
  fact mails-sent "$(mails)"

  # Index and search (the indexer runs as the pages' web bug).
  step indexer '' "$base/lib/exe/taskrunner.php?id=harness"
  step search 'harness' "$base/doku.php?do=search&q=harness&id=start"
  step sitemap 'harness' "$base/doku.php?id=start&do=index"
  step recent 'harness' "$base/doku.php?id=start&do=recent"
  step feed '<rss|<feed|rdf' "$base/feed.php"
  step backlinks '' "$base/doku.php?id=start&do=backlink"

  # Media: the media manager, an upload, the file and a resized copy.
  step media-manager 'media__manager|mediamanager' "$base/doku.php?id=start&do=media&ns=wiki"
  tok=$(doku_sectok)
  step media-upload 'photo\.png|upload' -L \
    "$base/doku.php?id=start&do=media&ns=wiki&tab_files=upload&sectok=$tok" \
    -F "upload=@$VREX_APPS_DIR/vuln/photo.png;type=image/png" -F 'mediaid=photo.png' \
    -F 'ow=1' -F "sectok=$tok" -F 'ns=wiki'
  step media-fetch 'PNG' "$base/lib/exe/fetch.php?media=wiki:photo.png"
  step media-resize '' "$base/lib/exe/fetch.php?w=50&h=30&media=wiki:photo.png"
  step media-details 'photo\.png' "$base/lib/exe/detail.php?media=wiki:photo.png&id=start"
  step css 'body|color' "$base/lib/exe/css.php?t=dokuwiki"
  step js 'function|var' "$base/lib/exe/js.php?t=dokuwiki"

  # Administration.
  step admin 'usermanager|Configuration' "$base/doku.php?id=start&do=admin"
  step admin-config 'config\[title\]' "$base/doku.php?id=start&do=admin&page=config"
  step admin-users 'admin@example.com' "$base/doku.php?id=start&do=admin&page=usermanager"
  tok=$(doku_sectok)
  step admin-user-add 'editor1' "$base/doku.php?id=start&do=admin&page=usermanager" \
    --data-urlencode "sectok=$tok" --data-urlencode 'fn[add]=Add' \
    --data-urlencode 'userid=editor1' --data-urlencode 'userpass=harness-Pass-2' \
    --data-urlencode 'userpass2=harness-Pass-2' --data-urlencode 'username=Editor' \
    --data-urlencode 'usermail=editor1@example.com' --data-urlencode 'usergroups=user'
  step admin-acl 'acl' "$base/doku.php?id=start&do=admin&page=acl"
  step admin-extensions 'extension' "$base/doku.php?id=start&do=admin&page=extension"
  step admin-popularity 'popularity' "$base/doku.php?id=start&do=admin&page=popularity"
  step profile 'admin@example.com' "$base/doku.php?id=start&do=profile"
  # Saving the configuration last (the form saves every setting).
  step admin-config-again 'config\[title\]' "$base/doku.php?id=start&do=admin&page=config"
  tok=$(doku_sectok)
  step admin-config-save 'Harness Wiki, configured' -L "$base/doku.php?id=start" \
    --data-urlencode 'do=admin' --data-urlencode 'page=config' --data-urlencode 'save=1' \
    --data-urlencode "sectok=$tok" --data-urlencode 'config[title]=Harness Wiki, configured' \
    --data-urlencode 'config[useacl]=1' --data-urlencode 'config[superuser]=@admin' \
    --data-urlencode 'config[authtype]=authplain' --data-urlencode 'submit=Save'
  step configured 'Harness Wiki, configured' "$base/doku.php?id=start"
  tok=$(doku_sectok)
  step logout '' -L "$base/doku.php?id=start&do=logout&sectok=$tok"
  step anonymous-page 'second version' "$base/doku.php?id=harness"

  VULN_URL="$base/vrex-vuln.php"
}
