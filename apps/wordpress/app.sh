# WordPress 6.1 (Debian's package) with MariaDB: prepared afresh for each
# run (a copy of /usr/share/wordpress, an empty database), then walked
# through as a site owner and a visitor would. Sourced by apps/run.sh.

APP_NEEDS_DB=1
APP_TUNE=1
APP_SOURCE=/usr/share/wordpress

# APP_WWW, when set, is the document root to prepare (default: in APP_RUN).
app_prepare() {
  local www=${APP_WWW:-$APP_RUN/www}
  rm -rf "$www"
  mkdir -p "$(dirname "$www")"
  cp -aL "$APP_SOURCE" "$www"
  DOCROOT=$www
  APP_UPLOADS=$www/wp-content/uploads
  APP_CONF=$www/wp-config.php
  APP_CONF_REL=wp-config.php
  mkdir -p "$APP_UPLOADS"
  vrex_mariadb "DROP DATABASE IF EXISTS wordpress; CREATE DATABASE wordpress;
    CREATE USER IF NOT EXISTS 'wp'@'localhost' IDENTIFIED BY 'wp-harness';
    GRANT ALL ON wordpress.* TO 'wp'@'localhost';"
  cat >"$www/wp-config.php" <<EOF
<?php
define('DB_NAME', 'wordpress');
define('DB_USER', 'wp');
define('DB_PASSWORD', 'wp-harness');
define('DB_HOST', 'localhost:$VREX_DB_DIR/mysqld.sock');
define('DB_CHARSET', 'utf8mb4');
define('DB_COLLATE', '');
define('AUTH_KEY', 'harness-1'); define('SECURE_AUTH_KEY', 'harness-2');
define('LOGGED_IN_KEY', 'harness-3'); define('NONCE_KEY', 'harness-4');
define('AUTH_SALT', 'harness-5'); define('SECURE_AUTH_SALT', 'harness-6');
define('LOGGED_IN_SALT', 'harness-7'); define('NONCE_SALT', 'harness-8');
\$table_prefix = 'wp_';
// Debian's nginx passes the host name without the port (fastcgi_params:
// HTTP_HOST is \$host); the site's address has one.
\$_SERVER['HTTP_HOST'] = '127.0.0.1:$PORT';
define('WP_HOME', 'http://127.0.0.1:$PORT');
define('WP_SITEURL', 'http://127.0.0.1:$PORT');
define('FS_METHOD', 'direct');
// No requests to the outside (update checks, the plugin directory); the
// site's own loopback requests (Site Health, cron) still go out.
define('WP_HTTP_BLOCK_EXTERNAL', true);
define('AUTOMATIC_UPDATER_DISABLED', true);
define('WP_DEBUG', false);
if (!defined('ABSPATH')) define('ABSPATH', __DIR__ . '/');
require_once ABSPATH . 'wp-settings.php';
EOF
  # The vulnerable plugin, as the ZIP file the walk-through uploads.
  rm -rf "$APP_RUN/zip" && mkdir -p "$APP_RUN/zip/vrex-vuln"
  cp "$VREX_APPS_DIR/wordpress/vrex-vuln/vrex-vuln.php" "$VREX_APPS_DIR/vuln/vuln-core.php" \
    "$APP_RUN/zip/vrex-vuln/"
  (cd "$APP_RUN/zip" && php -n -d extension=zip -r '
    $z = new ZipArchive(); $z->open("vrex-vuln.zip", ZipArchive::CREATE);
    foreach (glob("vrex-vuln/*") as $f) $z->addFile($f);
    $z->close();' 2>/dev/null || php -r '
    $z = new ZipArchive(); $z->open("vrex-vuln.zip", ZipArchive::CREATE);
    foreach (glob("vrex-vuln/*") as $f) $z->addFile($f);
    $z->close();')
  FRONT_CONTROLLER='/index.php?$args'
}

# wp_install BASE_URL TITLE USER PASSWORD: the installer's second step, as
# the step "install".
wp_install() {
  step install 'Success!|installed' "$1/wp-admin/install.php?step=2" \
    --data-urlencode "weblog_title=$2" --data-urlencode "user_name=$3" \
    --data-urlencode "admin_password=$4" --data-urlencode "admin_password2=$4" \
    --data-urlencode 'pw_weak=1' --data-urlencode 'admin_email=admin@example.com' \
    --data-urlencode 'blog_public=0' --data-urlencode 'language='
}

# The nonce WordPress printed for the REST API on the last admin page.
wp_rest_nonce() { grab_group '"nonce":"([0-9a-f]{10})"' | head -c 10; }

app_walk() {
  local base="http://127.0.0.1:$PORT" u=admin pw='harness-Pass-1' nonce rest post_id media_id link

  step install-form 'weblog_title' "$base/wp-admin/install.php?step=1"
  wp_install "$base" 'vrex harness' "$u" "$pw"
  step front-page 'vrex harness' -L "$base/"
  step login-form 'user_login' "$base/wp-login.php"
  step login '' -o /dev/null "$base/wp-login.php" --data-urlencode "log=$u" \
    --data-urlencode "pwd=$pw" --data-urlencode 'testcookie=1' \
    --data-urlencode "redirect_to=$base/wp-admin/" -b 'wordpress_test_cookie=WP%20Cookie%20check'
  step dashboard 'Dashboard' "$base/wp-admin/"
  nonce=$(wp_rest_nonce)

  # Posting: the block editor's screen, then the REST calls it makes.
  step editor 'block-editor|wp-block' "$base/wp-admin/post-new.php"
  step rest-create-post '"id":' -H "X-WP-Nonce: $nonce" -H 'Content-Type: application/json' \
    --data '{"title":"Harness post","content":"<!-- wp:paragraph --><p>Hello from the harness.</p><!-- /wp:paragraph -->","status":"publish"}' \
    "$base/?rest_route=/wp/v2/posts"
  post_id=$(grab_group '"id":([0-9]+)')
  step rest-update-post '"id":' -H "X-WP-Nonce: $nonce" -H 'Content-Type: application/json' \
    --data '{"title":"Harness post, edited"}' "$base/?rest_route=/wp/v2/posts/${post_id:-1}"
  step classic-post-list 'Harness post' "$base/wp-admin/edit.php"
  step single-post 'Hello from the harness' -L "$base/?p=${post_id:-1}"

  # Media: the uploader's form post, and an upload through REST.
  step media-new 'plupload|async-upload' "$base/wp-admin/media-new.php"
  local upnonce
  upnonce=$(grab_group '"_wpnonce":"([0-9a-f]{10})"')
  step media-upload-form '"success":true|"id":' -F "async-upload=@$VREX_APPS_DIR/vuln/photo.png;type=image/png" \
    -F 'name=photo.png' -F 'action=upload-attachment' -F "_wpnonce=$upnonce" "$base/wp-admin/async-upload.php"
  step rest-upload-media '"id":' -H "X-WP-Nonce: $nonce" -H 'Content-Type: image/png' \
    -H 'Content-Disposition: attachment; filename=rest-photo.png' \
    --data-binary "@$VREX_APPS_DIR/vuln/photo.png" "$base/?rest_route=/wp/v2/media"
  step media-library 'attachment|media' "$base/wp-admin/upload.php?mode=list"

  # Comments: a visitor comments (held for moderation: a mail to the owner).
  local visitor=$JAR
  JAR=$APP_RUN/visitor.jar
  step comment 'Harness post|comment' -L "$base/wp-comments-post.php" \
    --data-urlencode "comment_post_ID=${post_id:-1}" --data-urlencode 'author=Visitor' \
    --data-urlencode 'email=visitor@example.com' --data-urlencode 'comment=A benign comment.' \
    --data-urlencode 'comment_parent=0'
  step feed '<rss' -L "$base/?feed=rss2"
  step search 'Harness' "$base/?s=Harness"
  step lost-password 'checkemail=confirm|Check your email' -L "$base/wp-login.php?action=lostpassword" \
    --data-urlencode "user_login=$u" --data-urlencode 'redirect_to='
  JAR=$visitor
  fact mails-sent "$(mails)"
  step comments-admin 'A benign comment' "$base/wp-admin/edit-comments.php"

  # REST and XML-RPC.
  step rest-index '"namespaces"' "$base/?rest_route=/"
  step rest-posts 'Harness post' "$base/?rest_route=/wp/v2/posts"
  step rest-me '"name":"admin"' -H "X-WP-Nonce: $nonce" "$base/?rest_route=/wp/v2/users/me"
  step xmlrpc-methods 'wp.getUsersBlogs' -H 'Content-Type: text/xml' \
    --data '<?xml version="1.0"?><methodCall><methodName>system.listMethods</methodName></methodCall>' \
    "$base/xmlrpc.php"
  step xmlrpc-blogs 'blogName' -H 'Content-Type: text/xml' \
    --data "<?xml version=\"1.0\"?><methodCall><methodName>wp.getUsersBlogs</methodName><params><param><value>$u</value></param><param><value>$pw</value></param></params></methodCall>" \
    "$base/xmlrpc.php"

  # Themes.
  step themes 'twentytwentytwo' "$base/wp-admin/themes.php"
  link=$(grab_group 'themes\.php\?action=activate&(?:amp;|#038;)?stylesheet=twentytwentytwo&(?:amp;|#038;)?_wpnonce=([0-9a-f]{10})')
  step theme-activate 'Dashboard|Themes' -L "$base/wp-admin/themes.php?action=activate&stylesheet=twentytwentytwo&_wpnonce=$link"
  step site-editor 'site-editor|edit-site' -L "$base/wp-admin/site-editor.php"

  # Plugins: upload a ZIP (the vulnerable plugin), activate it.
  step plugin-install-form 'pluginzip' "$base/wp-admin/plugin-install.php?tab=upload"
  local pnonce
  pnonce=$(grab_group 'name="_wpnonce" value="([0-9a-f]{10})"')
  step plugin-upload 'Plugin installed successfully' -F "pluginzip=@$APP_RUN/zip/vrex-vuln.zip" \
    -F "_wpnonce=$pnonce" -F '_wp_http_referer=/wp-admin/plugin-install.php?tab=upload' \
    -F 'install-plugin-submit=Install Now' "$base/wp-admin/update.php?action=upload-plugin"
  link=$(grab_group 'plugins\.php\?action=activate&(?:amp;)?plugin=vrex-vuln%2Fvrex-vuln\.php&(?:amp;)?_wpnonce=([0-9a-f]{10})')
  step plugin-activate 'Plugin activated|vrex vulnerable plugin' -L \
    "$base/wp-admin/plugins.php?action=activate&plugin=vrex-vuln%2Fvrex-vuln.php&_wpnonce=$link"
  step plugins 'vrex vulnerable plugin' "$base/wp-admin/plugins.php"

  # The customizer, and saving a setting in it.
  step customizer '_wpCustomizeSettings' "$base/wp-admin/customize.php"
  local cnonce uuid
  cnonce=$(grab_group '"save":"([0-9a-f]{10})"')
  uuid=$(grab_group '"changeset":\{"uuid":"([0-9a-f-]{36})"')
  step customizer-save '"success":true' "$base/wp-admin/admin-ajax.php" \
    --data-urlencode 'wp_customize=on' --data-urlencode 'action=customize_save' \
    --data-urlencode "nonce=$cnonce" --data-urlencode "customize_changeset_uuid=$uuid" \
    --data-urlencode 'customize_changeset_status=publish' \
    --data-urlencode 'customize_changeset_data={"blogdescription":{"value":"Saved in the customizer"}}'
  step customizer-result 'Saved in the customizer' "$base/?rest_route=/"

  # Site Health, updates, heartbeat, cron.
  step site-health 'health-check' "$base/wp-admin/site-health.php"
  step site-health-info 'wp-core|WordPress' "$base/wp-admin/site-health.php?tab=debug"
  step site-health-loopback '"test":' -H "X-WP-Nonce: $nonce" "$base/?rest_route=/wp-site-health/v1/tests/loopback-requests"
  step site-health-rest '"test":' -H "X-WP-Nonce: $nonce" "$base/?rest_route=/wp-site-health/v1/tests/background-updates"
  step site-health-dirsize '"raw"|size' -H "X-WP-Nonce: $nonce" "$base/?rest_route=/wp-site-health/v1/directory-sizes"
  step update-core 'WordPress Updates|update-core' "$base/wp-admin/update-core.php"
  local hnonce
  step heartbeat-page 'heartbeatSettings' "$base/wp-admin/index.php"
  hnonce=$(grab_group 'heartbeatSettings = \{"nonce":"([0-9a-f]{10})"')
  step heartbeat '"server_time"' "$base/wp-admin/admin-ajax.php" --data-urlencode 'action=heartbeat' \
    --data-urlencode "_nonce=$hnonce" --data-urlencode 'interval=60' --data-urlencode 'screen_id=dashboard'
  step cron '' "$base/wp-cron.php?doing_wp_cron=$(date +%s)"

  # Export, users, settings.
  step export '<rss|wxr_version' "$base/wp-admin/export.php?download=true&content=all"
  step users 'admin@example.com' "$base/wp-admin/users.php"
  step user-new-form 'createuser' "$base/wp-admin/user-new.php"
  local unonce
  unonce=$(grab_group 'name="_wpnonce_create-user" value="([0-9a-f]{10})"')
  step user-create 'New user created|update=add' -L "$base/wp-admin/user-new.php" \
    --data-urlencode 'action=createuser' --data-urlencode "_wpnonce_create-user=$unonce" \
    --data-urlencode 'user_login=editor1' --data-urlencode 'email=editor1@example.com' \
    --data-urlencode 'pass1=harness-Pass-2' --data-urlencode 'pass2=harness-Pass-2' \
    --data-urlencode 'pw_weak=on' --data-urlencode 'role=editor' --data-urlencode 'createuser=Add New User'
  step options-general 'blogname' "$base/wp-admin/options-general.php"
  step profile 'admin@example.com' "$base/wp-admin/profile.php"

  VULN_URL="$base/?vrex-vuln=1"
}
