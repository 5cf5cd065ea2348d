<?php
/*
 * Plugin Name: vrex vulnerable plugin
 * Description: A deliberately vulnerable plugin for the vrex application harness: runs the operation a request names. Never install it on a real site.
 * Version: 1.0
 */
if (!defined('ABSPATH')) exit;

add_action('init', function () {
    if (!isset($_GET['vrex-vuln']) || !isset($_POST['op'])) return;
    require_once __DIR__ . '/vuln-core.php';
    $_POST = wp_unslash($_POST); // WordPress adds slashes to the request
    vrex_vuln_main();
    exit;
});
