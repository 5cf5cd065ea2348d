# MediaWiki 1.39 (Debian's package) with SQLite: the code stays in
# /usr/share/mediawiki (the document root links to it), the wiki is installed
# by its command-line installer into the run folder and walked through:
# login, editing (form and API), uploads and thumbnails, search, special
# pages, the REST API, mail. Sourced by apps/run.sh.

APP_SOURCE=/usr/share/mediawiki

app_prepare() {
  local www=$APP_RUN/www f
  rm -rf "$www" "$APP_RUN/data" "$APP_RUN/cache"
  mkdir -p "$www/images" "$APP_RUN/data" "$APP_RUN/cache"
  for f in "$APP_SOURCE"/*; do
    case "${f##*/}" in LocalSettings.php | images) continue ;; esac
    ln -s "$f" "$www/${f##*/}"
  done
  DOCROOT=$www
  APP_UPLOADS=$www/images
  APP_CONF=$APP_RUN/LocalSettings.php
  APP_CONF_REL=LocalSettings.php
  rm -f "$APP_CONF"
  php "$APP_SOURCE/maintenance/install.php" --confpath "$APP_RUN" --dbtype sqlite \
    --dbpath "$APP_RUN/data" --dbname wiki --server "http://127.0.0.1:$PORT" --scriptpath '' \
    --pass 'harness-Pass-1' 'Harness Wiki' admin >"$APP_RUN/install.log" 2>&1 ||
    { tail -n 20 "$APP_RUN/install.log" >&2; return 1; }
  cat >>"$APP_CONF" <<EOF

# The harness: uploads into the run folder, thumbnails by GD (the same on
# every machine), caches in the database, mail through PHP's mail().
\$wgEnableUploads = true;
\$wgUploadDirectory = "$www/images";
\$wgUploadPath = "/images";
\$wgUseImageMagick = false;
\$wgCacheDirectory = "$APP_RUN/cache";
\$wgMainCacheType = CACHE_DB;
\$wgParserCacheType = CACHE_DB;
\$wgSessionCacheType = CACHE_DB;
\$wgEnableEmail = true;
\$wgPasswordSender = "wiki@example.com";
\$wgEmergencyContact = "wiki@example.com";
\$wgJobRunRate = 1;
EOF
  # The configuration lives outside the code; the entry points find it so.
  APP_POOL_EXTRA="env[MW_CONFIG_FILE] = $APP_CONF"
  cp "$VREX_APPS_DIR/vuln/vuln-core.php" "$www/vrex-vuln-core.php"
  cat >"$www/vrex-vuln.php" <<EOF
<?php
// The harness's vulnerable page, inside MediaWiki (its bootstrap runs first).
require '$APP_SOURCE/includes/WebStart.php';
require __DIR__ . '/vrex-vuln-core.php';
vrex_vuln_main();
EOF
}

mw_field() { grab_group '<input(?=[^>]*name="'"$1"'")[^>]*value="([^"]*)"' | sed 's/&#43;/+/g; s/&amp;/\&/g'; }
mw_csrf() {
  local t
  t=$(grab_group '"csrftoken":"([0-9a-f]+)\+')
  [ -z "$t" ] || printf '%s+\\' "$t"
}

app_walk() {
  local base="http://127.0.0.1:$PORT" u=admin pw='harness-Pass-1' tok start edit uni csrf

  step main-page 'Main Page|MediaWiki' "$base/index.php?title=Main_Page"
  step login-form 'wpLoginToken' "$base/index.php?title=Special:UserLogin"
  tok=$(mw_field wpLoginToken)
  step login '' -o /dev/null "$base/index.php?title=Special:UserLogin&returnto=Main_Page" \
    --data-urlencode "wpName=$u" --data-urlencode "wpPassword=$pw" \
    --data-urlencode "wpLoginToken=$tok" --data-urlencode 'wploginattempt=Log in' \
    --data-urlencode 'authAction=login' --data-urlencode 'title=Special:UserLogin' \
    --data-urlencode 'wpEditToken=+\'
  step preferences 'mw-prefs|Preferences' "$base/index.php?title=Special:Preferences"

  # Editing through the form and through the API.
  step edit-form 'wpTextbox1' "$base/index.php?title=Harness&action=edit"
  tok=$(mw_field wpEditToken)
  start=$(mw_field wpStarttime)
  edit=$(mw_field wpEdittime)
  uni=$(mw_field wpUnicodeCheck)
  step edit-save 'Hello from the harness' -L "$base/index.php?title=Harness&action=submit" \
    --data-urlencode "wpEditToken=$tok" --data-urlencode "wpStarttime=$start" \
    --data-urlencode "wpEdittime=$edit" --data-urlencode 'wpSummary=first' \
    --data-urlencode "wpUnicodeCheck=$uni" \
    --data-urlencode "wpTextbox1=== Harness ==
Hello from the harness. [[Main Page]] '''bold''' {{SITENAME}}
[[Category:Harness]]" \
    --data-urlencode 'wpSave=Save page' --data-urlencode 'model=wikitext' \
    --data-urlencode 'format=text/x-wiki' --data-urlencode 'wpUltimateParam=1'
  step api-token '"csrftoken"' "$base/api.php?action=query&meta=tokens&format=json"
  csrf=$(mw_csrf)
  step api-edit '"result":"Success"' "$base/api.php" --data-urlencode 'action=edit' \
    --data-urlencode 'title=Harness' --data-urlencode 'format=json' \
    --data-urlencode 'appendtext=

Second paragraph, from the API. [[File:Harness photo.png|50px]]' \
    --data-urlencode 'summary=second' --data-urlencode "token=$csrf"
  step view 'Second paragraph' "$base/index.php?title=Harness"
  step history 'first' "$base/index.php?title=Harness&action=history"
  step diff 'diff' "$base/index.php?title=Harness&diff=cur&oldid=prev"
  step raw 'Hello from the harness' "$base/index.php?title=Harness&action=raw"
  step category 'Harness' "$base/index.php?title=Category:Harness"

  # Uploads: the form page, an API upload, the file page and a thumbnail.
  step upload-form 'wpUploadFile' "$base/index.php?title=Special:Upload"
  step api-upload '"result":"Success"' -F 'action=upload' -F 'format=json' \
    -F 'filename=Harness photo.png' -F 'ignorewarnings=1' -F "token=$csrf" \
    -F "file=@$VREX_APPS_DIR/vuln/photo.png;type=image/png" "$base/api.php"
  step file-page 'Harness_photo\.png' "$base/index.php?title=File:Harness_photo.png"
  step purge '"purged"' "$base/api.php" --data-urlencode 'action=purge' \
    --data-urlencode 'titles=Harness' --data-urlencode 'format=json'
  step thumb-page 'px-Harness_photo\.png' "$base/index.php?title=Harness"
  step thumb 'PNG' "$base/thumb.php?f=Harness_photo.png&width=40"
  step new-files 'Harness' "$base/index.php?title=Special:NewFiles"

  # Search and special pages.
  step search 'Harness' "$base/index.php?title=Special:Search&search=harness&fulltext=1"
  step search-suggest 'Harness' "$base/api.php?action=opensearch&search=Harn&format=json"
  for page in SpecialPages RecentChanges AllPages Statistics ListUsers Log Version WhatLinksHere/Main_Page; do
    step "special-${page%%/*}" 'mw-body|mw-content' "$base/index.php?title=Special:$page"
  done
  step feed '<feed|<rss' "$base/api.php?action=feedrecentchanges&feedformat=atom"
  step rest-page '"title":"Harness"' "$base/rest.php/v1/page/Harness"
  step rest-search 'Harness' "$base/rest.php/v1/search/page?q=harness&limit=5"
  step resourceloader 'mw\.loader|function' "$base/load.php?modules=startup&only=scripts&skin=vector"
  step resourceloader-css 'body|\{' "$base/load.php?modules=skins.vector.styles.legacy&only=styles&skin=vector"

  # Mail: a password reset for the admin, who has an address by then.
  step preferences-email 'wpEditToken' "$base/index.php?title=Special:ChangeEmail"
  tok=$(mw_field wpEditToken)
  step set-email '' -L "$base/index.php?title=Special:ChangeEmail" \
    --data-urlencode "wpEditToken=$tok" --data-urlencode 'wpNewEmail=admin@example.com' \
    --data-urlencode "wpPassword=$pw" --data-urlencode 'title=Special:ChangeEmail'
  step logout-page 'wpEditToken|logout' "$base/index.php?title=Special:UserLogout"
  tok=$(mw_field wpEditToken)
  step logout '' -L "$base/index.php?title=Special:UserLogout" \
    --data-urlencode "wpEditToken=$tok" --data-urlencode 'title=Special:UserLogout'
  step password-reset-form 'wpUsername' "$base/index.php?title=Special:PasswordReset"
  tok=$(mw_field wpEditToken)
  step password-reset '' -L "$base/index.php?title=Special:PasswordReset" \
    --data-urlencode "wpEditToken=$tok" --data-urlencode "wpUsername=$u" \
    --data-urlencode 'title=Special:PasswordReset'
  fact mails-sent "$(mails)"
  step anonymous-view 'Second paragraph' "$base/index.php?title=Harness"

  VULN_URL="$base/vrex-vuln.php"
}
