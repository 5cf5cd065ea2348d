<?php
// A rewrite_rules option of the kind a WordPress site with "/%postname%/"
// permalinks stores (9,956 bytes serialized): the REST, sitemap, feed,
// embed, paging, comment and attachment rules of each content kind. The
// benchmark of hooked calls unserializes it, as WordPress does on every
// request.
function vrex_bench_rewrite_rules(): string {
    $r = [
        '^wp-json/?$' => 'index.php?rest_route=/',
        '^wp-json/(.*)?' => 'index.php?rest_route=/$matches[1]',
        '^index.php/wp-json/?$' => 'index.php?rest_route=/',
        '^index.php/wp-json/(.*)?' => 'index.php?rest_route=/$matches[1]',
        '^wp-sitemap\.xml$' => 'index.php?sitemap=index',
        '^wp-sitemap\.xsl$' => 'index.php?sitemap-stylesheet=sitemap',
        '^wp-sitemap-index\.xsl$' => 'index.php?sitemap-stylesheet=index',
        '^wp-sitemap-([a-z]+?)-([a-z\d_-]+?)-(\d+?)\.xml$' =>
            'index.php?sitemap=$matches[1]&sitemap-subtype=$matches[2]&paged=$matches[3]',
        '^wp-sitemap-([a-z]+?)-(\d+?)\.xml$' => 'index.php?sitemap=$matches[1]&paged=$matches[2]',
        'robots\.txt$' => 'index.php?robots=1',
        'favicon\.ico$' => 'index.php?favicon=1',
    ];
    $kinds = [
        'category' => 'category_name', 'tag' => 'tag', 'type' => 'post_format',
        'author' => 'author_name', 'search' => 's', 'comments' => 'withcomments',
        'product' => 'product', 'product-category' => 'product_cat', 'portfolio' => 'portfolio',
    ];
    foreach ($kinds as $base => $var) {
        $r["$base/(.+?)/feed/(feed|rdf|rss|rss2|atom)/?$"] = "index.php?$var=\$matches[1]&feed=\$matches[2]";
        $r["$base/(.+?)/(feed|rdf|rss|rss2|atom)/?$"] = "index.php?$var=\$matches[1]&feed=\$matches[2]";
        $r["$base/(.+?)/embed/?$"] = "index.php?$var=\$matches[1]&embed=true";
        $r["$base/(.+?)/page/?([0-9]{1,})/?$"] = "index.php?$var=\$matches[1]&paged=\$matches[2]";
        $r["$base/(.+?)/?$"] = "index.php?$var=\$matches[1]";
    }
    foreach (['([0-9]{4})/([0-9]{1,2})/([0-9]{1,2})', '([0-9]{4})/([0-9]{1,2})', '([0-9]{4})'] as $i => $date) {
        $q = ['index.php?year=$matches[1]', 'index.php?year=$matches[1]&monthnum=$matches[2]',
              'index.php?year=$matches[1]&monthnum=$matches[2]&day=$matches[3]'][2 - $i];
        $n = 3 - $i;
        $r["$date/feed/(feed|rdf|rss|rss2|atom)/?$"] = "$q&feed=\$matches[" . ($n + 1) . "]";
        $r["$date/(feed|rdf|rss|rss2|atom)/?$"] = "$q&feed=\$matches[" . ($n + 1) . "]";
        $r["$date/embed/?$"] = "$q&embed=true";
        $r["$date/page/?([0-9]{1,})/?$"] = "$q&paged=\$matches[" . ($n + 1) . "]";
        $r["$date/?$"] = $q;
    }
    foreach (['.?.+?', '[^/]+'] as $post) {
        $var = $post === '[^/]+' ? 'name' : 'pagename';
        foreach (['attachment/([^/]+)', ''] as $att) {
            $p = $att === '' ? "($post)" : "$post/$att";
            $v = $att === '' ? "$var=\$matches[1]" : 'attachment=$matches[1]';
            $r["$p/?$"] = "index.php?$v";
            $r["$p/trackback/?$"] = "index.php?$v&tb=1";
            $r["$p/feed/(feed|rdf|rss|rss2|atom)/?$"] = "index.php?$v&feed=\$matches[2]";
            $r["$p/(feed|rdf|rss|rss2|atom)/?$"] = "index.php?$v&feed=\$matches[2]";
            $r["$p/comment-page-([0-9]{1,})/?$"] = "index.php?$v&cpage=\$matches[2]";
            $r["$p/embed/?$"] = "index.php?$v&embed=true";
            $r["$p/page/?([0-9]{1,})/?$"] = "index.php?$v&paged=\$matches[2]";
            $r["$p(?:/([0-9]+))?/?$"] = "index.php?$v&page=\$matches[2]";
        }
    }
    $r['feed/(feed|rdf|rss|rss2|atom)/?$'] = 'index.php?&feed=$matches[1]';
    $r['(feed|rdf|rss|rss2|atom)/?$'] = 'index.php?&feed=$matches[1]';
    $r['embed/?$'] = 'index.php?&embed=true';
    $r['page/?([0-9]{1,})/?$'] = 'index.php?&paged=$matches[1]';
    $r['comment-page-([0-9]{1,})/?$'] = 'index.php?&page_id=2&cpage=$matches[1]';
    return serialize($r);
}
